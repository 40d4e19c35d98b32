// The template catalogue of the local web UI: one entry per template file
// under a folder,
//   {"templete":"<file name>","info":<the template's "info" as JSON>},
// each followed by a comma and at most 2047 characters long; a longer entry
// is left out whole (ERR line naming the template), never cut. JSON
// templates give their "info" member, Lua templates the text their global
// function fetch_info() returns.
#pragma once

#include "platform/utils.h"

inline constexpr int TEMPLATE_INFO_ENTRY_MAX = 2047;

// Runs the Lua 5.1 script at path (its first line, the interpreter line, is
// skipped; a file without a newline is taken whole) in a Lua state of its
// own and calls its global function funcname with no arguments. On success
// *outp receives a new malloc'd copy of the returned string (the caller
// frees it) and the result is 0. -1 on any failure, *outp untouched: the
// file is not a regular file of 1 to 1048575 bytes, cannot be read, does not
// load or run, has no such function, the function fails or returns anything
// but a string (a number does not count). Failures are printed on standard
// error.
int load_string_from_lua(const char *path, const char *funcname, char **outp);

// Appends the entry of every "<path>/*.lua" (alphabetical) whose fetch_info
// returns JSON text; a script whose fetch_info fails, or returns no string
// or text that is not JSON, is skipped with an ERR line. 0; -1 when an
// argument is NULL or the pattern matches nothing or fails (ERR line).
int template_info_collect(char *path, struct brelox_buff *lbuff);

// The "info" member of the JSON template file (comments allowed), printed
// as compact JSON: a new malloc'd text (the caller frees it), or NULL with an
// ERR line when the file cannot be read, does not parse or has no "info".
char *get_template_info(char *path);

// Appends the entry of every "<path>/*.json" (alphabetical) that has an
// "info"; others are skipped. Results and glob failures as for
// template_info_collect.
int get_all_temp_info(char *path, struct brelox_buff *str);

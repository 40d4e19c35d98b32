// Lua device templates. A template path ending in ".lua" names a Lua 5.1
// script that, run as a command with the device's "user_def" text as its
// single argument (or with none), writes the device's JSON template next to
// itself as
//   <path without ".lua">-LUAGEN-<first six MD5 bytes of user_def, hex>.json
// Generated files stay on disk and are reused: a script runs only for a
// user_def it has not seen before. Removing the file forces a new run.
#pragma once

// pfile holds a template path in a buffer of maxlen bytes. When the path
// ends exactly in ".lua" (last extension, case-sensitive) and the generated
// file exists, or appears within the wait, pfile receives the generated
// file's path. Otherwise pfile is left as it is (the caller then fails to
// parse the script as JSON and reports the template).
//
// A missing file makes the command server run the script once
//   lua '<path>' '<user_def>'      (or lua '<path>' without user_def)
// with both values quoted for the shell, without waiting for the command's
// result; the file is then looked for up to four times, one second apart on
// the clock in force (so the caller blocks up to 3 s). A generated path that
// does not fit into maxlen bytes with its terminator is refused with an ERR
// line before anything runs.
void check_load_template_config(char *pfile, unsigned int maxlen, const char *userdef);

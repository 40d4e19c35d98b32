// File, digest and text helpers that every subsystem uses. None keeps state
// between calls; all may be called from any thread.
//
// Helpers that only print on failure ("Error opening file", "fopen",
// "opendir /proc", ...) write to the standard streams, not to the program
// log; their callers log what the failure means to them.
#pragma once

#include <cstddef>
#include <string>

#include "common/ua_types.h"

// The whole file, read in binary. The empty byte string when the file cannot
// be opened (errno is then cleared to 0), when memory runs out or when fewer
// bytes are read than the file's size.
UA_ByteString loadFile(const char *path);

// Replaces the file with exactly data_len bytes of data, atomically: the
// bytes go to a temporary file in the same folder that is renamed over the
// old one, so readers see the old or the new document, never a mix. Writers
// of the same file are serialised. A new file is created 0666 and missing
// parent folders 0777 (both before the process mask). Returns data_len, or -1
// when the file cannot be written (bad arguments included).
int write_file_data_safe(const char *file_path, const char *data, int data_len);

// Copies the source to the destination in binary, creating or truncating the
// destination. 0 on success; -1 after printing "无法打开源文件" or
// "无法创建或打开目标文件" with the system error text on standard error when
// either cannot be opened, and -1 when reading or writing fails.
int copy_file(const char *src_filename, const char *dst_filename);

// MD5 digests as 32 lower-case hexadecimal digits and a terminator; every
// output buffer has at least 33 bytes.
//
// Digest of the file's bytes. 0, or 1 when an argument is NULL, or 1 after
// printing "Error opening file" on standard error.
int get_file_md5(const char *filename, char *result);
// Digest of the text up to its terminator. 0, or 1 when an argument is NULL.
int cal_md5(char *str, char *out);
// Digest of the file read as text (the bytes before its first zero byte),
// in a new 33-byte buffer the caller frees with free(). The buffer holds the
// empty text when the file cannot be read; NULL only when memory runs out.
char *cal_file_md5(const char *f_name);

// 0 when the mount table (/etc/mtab) lists a file system from a "/dev/"
// device mounted exactly at path, else -1. Mount points are compared whole
// after decoding the table's octal escapes ("\040" for a space), so
// "/mnt/ssd" does not match a disk mounted at "/mnt/ssd2". Prints "fopen"
// with the system error text and returns -1 when the table cannot be read.
int is_mounted(const char *path);

// 1 when some process (this one included) has an open descriptor whose link
// target contains file_name, 0 when none has, -1 when /proc cannot be read
// (after printing "opendir /proc") or file_name is NULL.
int file_is_open(const char *file_name);
// file_is_open() of a device path.
int dev_is_open(char *dev);

// Runs command with /bin/sh -c and reads its standard output line by line
// into distchar (each read at most size - 1 characters, terminated), echoing
// every piece to standard output; waits for the command and returns 0.
// Afterwards distchar holds the last piece read (with its line end when the
// line fitted), unchanged when the command printed nothing. Returns 1 after
// printing "Failed to execute command" when the command cannot be started,
// and 1 for NULL arguments or a size below 2.
//
// The command is handed to the shell as it stands: pass only constant
// commands written in the code, never text built from outside input.
int getCommandReturn(char *command, char *distchar, int size);

// Copies src into dest, cutting it to dest_size - 1 characters, always
// terminated. Returns strlen(src) (a result >= dest_size means the copy was
// cut), or 0 without touching dest when dest or src is NULL or dest_size is 0.
size_t local_strlcpy(char *dest, const char *src, size_t dest_size);

namespace vb {
// Like local_strlcpy, but a text that must be cut is cut at a UTF-8
// character boundary, so a cut never leaves half a character behind.
size_t utf8_strlcpy(char *dest, const char *src, size_t dest_size);
// Cuts text to at most max bytes, at a UTF-8 character boundary.
void utf8_cut(std::string &text, size_t max);
}  // namespace vb

// Turns A..Z into a..z in place; every other byte stays. NULL is ignored.
void str_to_lower_case(char *str);

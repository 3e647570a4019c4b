// The operator request files of the native family: their line readers and
// parsers, and the checks on who may give an order through /tmp.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

enum { REQ_LINE_SIZE = 128, REQ_WORDS = 16, REQ_SN_SIZE = 20, REQ_TYPE_SIZE = 16 };
// Exit status after a clear-all request: the service manager starts us again.
enum { CLEAR_ALL_EXIT = 3 };
enum RequestLine { REQ_END, REQ_TEXT, REQ_TOO_LONG };
// One line without its line feed, at most size - 1 characters (the rest
// of a longer one is passed over: REQ_TOO_LONG). REQ_END at the end of the
// file and at a line that starts with NUL.
RequestLine ReadRequestLine(FILE *f, char *line, int size);
bool BlankLine(const char *line);
// "serial block count data" of "/tmp/TODOList"; null, or why the line
// cannot be carried out.
struct TodoRequest {
    char sn[REQ_SN_SIZE];
    int addr;
    int count;
    char data[REQ_LINE_SIZE];
};
const char *ParseTodoLine(const char *line, TodoRequest &req);
// Data word k (characters 4k to 4k + 3, hexadecimal): 0..0xFFFF, -1 when
// the text ends before it, -2 when it is not hexadecimal.
int TodoWord(const char *data, int k);
// A line of "/tmp/WL_Changed": its type word and, for a type that contains
// "ADD" or "DEL", the serial word from the fifth character on.
struct ChangeRequest {
    char type[REQ_TYPE_SIZE];
    char sn[REQ_SN_SIZE];
    bool has_sn;
};
const char *ParseChangeLine(const char *line, ChangeRequest &req);
// 16 upper-case hexadecimal characters, the form of records and files.
bool SerialTextValid(const char *sn);
// Anyone may write into /tmp: only a plain file of root's or of self's,
// that no one else can write into and that has no other name, is an
// order. Null when the file st describes (from lstat or fstat) is one,
// else why not (e.g. "belongs to uid 65534 (nobody)", in why or static).
const char *RequestFileRefusal(const struct stat &st, uid_t self, char *why, size_t size);
// A request file, or one claimed and not yet carried out, is there.
bool RequestFilesWaiting();

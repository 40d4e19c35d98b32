// The configuration methods of the "System" object: "ReadCfg", "WriteCfg",
// "WriteAnyCfg", "template_get" and "template_set", and the file
// dispatcher that "WriteCfg" and the time-of-use method share.
#pragma once

// The WriteCfg dispatcher: parses pdata (comments allowed) and writes it
// where the first key that name contains says. 0 when a key matched and
// its branch did its work; -1 when pdata is not JSON; -2 when no key
// matched; SAVE_CFG_WRITE_FAILED when the matching branch could not print
// or write its file (the file keeps its old content).
inline constexpr int SAVE_CFG_WRITE_FAILED = -3;
int save_ems_string_to_file(const char *name, const char *pdata);

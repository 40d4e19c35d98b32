// Pieces of the Lua template scripts the tests run with lua5.1.
#pragma once

// The first line of a script and two helpers: shell_word quotes a text for
// the shell, md5 gives the MD5 of a text (md5sum reads it from a temporary
// file, so the text never enters a command line).
inline constexpr const char *kLuaScriptHead = R"LUA(#!/usr/bin/env lua5.1
local function shell_word(s) return "'" .. (s:gsub("'", "'\\''")) .. "'" end
local function md5(text)
  local tmp = os.tmpname()
  local f = assert(io.open(tmp, "wb"))
  f:write(text)
  f:close()
  local p = assert(io.popen("md5sum < " .. shell_word(tmp)))
  local line = p:read("*l")
  p:close()
  os.remove(tmp)
  return line:sub(1, 32)
end
)LUA";

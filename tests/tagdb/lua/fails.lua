#!/usr/bin/lua5.1
function fetch_info()
  error("no info here")
end

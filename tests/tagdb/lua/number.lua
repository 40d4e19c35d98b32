#!/usr/bin/lua5.1
function fetch_info()
  return 5
end

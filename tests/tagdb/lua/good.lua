#!/usr/bin/lua5.1 -- this first line is never run by the catalogue
function fetch_info()
  return '{"protocol":["modbus_tcp"],"vendor":"lua","model":"GOOD-1"}'
end

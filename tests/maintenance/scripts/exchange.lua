-- A device update script for the tests, in Lua 5.1 (no bit operations, no
-- string.pack). Arguments (arg[1] to arg[4]; arg[0] is its path): the
-- device number, the bus address, the firmware list (JSON) and the
-- extension pairs (JSON).
--
-- Extension pairs it reads:
--   req   the request to send to the device, hexadecimal
--   len   how many answer bytes to read
--   mode  "exchange" (default): one exchange, progress 50 for firmware 0,
--         a log line, then success with the answer in hexadecimal as the
--         version; "hang": open the FIFOs, then wait for an answer that
--         never comes; "fail": a failure record with code 455.
-- The FIFOs are found under the inherited VANTOR_ROOT.

local root = os.getenv("VANTOR_ROOT") or ""
local ext = arg[4] or "{}"

local function pair(key)
  return string.match(ext, '"' .. key .. '":"([^"]*)"')
end

local function bxor(a, b)
  local r, p = 0, 1
  while a > 0 or b > 0 do
    local x, y = a % 2, b % 2
    if x ~= y then r = r + p end
    a, b, p = (a - x) / 2, (b - y) / 2, p * 2
  end
  return r
end

-- CRC-16/MODBUS.
local function crc16(s)
  local crc = 0xFFFF
  for i = 1, #s do
    crc = bxor(crc, s:byte(i))
    for _ = 1, 8 do
      local lsb = crc % 2
      crc = math.floor(crc / 2)
      if lsb == 1 then crc = bxor(crc, 0xA001) end
    end
  end
  return crc
end

local function u16le(v)
  return string.char(v % 256, math.floor(v / 256) % 256)
end

-- IEEE-754 single precision, little-endian (positive values).
local function f32le(x)
  if x == 0 then return string.char(0, 0, 0, 0) end
  local m, e = math.frexp(x)
  local bits = (e + 126) * 2 ^ 23 + math.floor((m * 2 - 1) * 2 ^ 23 + 0.5)
  return string.char(bits % 256, math.floor(bits / 256) % 256, math.floor(bits / 65536) % 256,
                     math.floor(bits / 16777216) % 256)
end

local function unhex(h)
  return (string.gsub(h, "%x%x", function(c) return string.char(tonumber(c, 16)) end))
end

local function hex(s)
  return (string.gsub(s, ".", function(c) return string.format("%02x", c:byte()) end))
end

-- A command frame: marker, answer timeout 1000 ms, length, payload, and the
-- CRC of everything before it, high byte first.
local function frame(payload)
  local head = string.char(0xAA) .. u16le(1000) .. u16le(#payload) .. payload
  local crc = crc16(head)
  return head .. string.char(math.floor(crc / 256), crc % 256)
end

local function record(kind, progress, index, ver)
  ver = ver or ""
  return string.char(kind) .. f32le(progress) .. string.char(index) .. ver .. string.rep("\0", 128 - #ver)
end

local command = assert(io.open(root .. "/tmp/command", "wb"))
local response = assert(io.open(root .. "/tmp/response", "rb"))
local progress = assert(io.open(root .. "/tmp/progress", "wb"))
local log = assert(io.open(root .. "/tmp/log", "wb"))
command:setvbuf("no")
progress:setvbuf("no")
log:setvbuf("no")

local mode = pair("mode") or "exchange"
if mode == "hang" then
  response:read(1)
  os.exit(0)
end
if mode == "fail" then
  progress:write(record(2, 455, 0))
  os.exit(0)
end

log:write("6device " .. arg[1] .. " at address " .. arg[2] .. "\n")
command:write(frame(unhex(pair("req"))))
local answer = response:read(tonumber(pair("len")))
if answer == nil then
  log:write("3no answer from the device\n")
  os.exit(1)
end
progress:write(record(3, 50, 0))
log:write("6answer " .. hex(answer) .. "\n")
os.execute("sleep 1")
progress:write(record(1, 100, 0, hex(answer)))
os.exit(0)

-- Wireshark dissector for the Kestrel station protocol.
--
-- Ethernet: frames of ether type 0xAAAA. Behind the ether type come the
-- second marker (0xF556: station protocol, 0xF555: upgrade transfer, both
-- little-endian), the frame type (little-endian) and the frame's fields.
-- Serial line: captures written with the link type USER0 (DLT 147), one
-- record per burst of serial bytes. A record that begins with the SLIP END
-- byte 0xC0 holds one SLIP-framed binary frame (addresses, 0xAAAA, marker,
-- type, fields); any other record is AT text (a command line or a reply).
--
-- Install: copy this file into Wireshark's Lua plugin folder (the Kestrel
-- package puts it into the global one), or use `tshark -X lua_script:kestrel.lua`.

local kestrel = Proto("kestrel", "Kestrel station protocol")

local StationMarker = 0xF556
local TransferMarker = 0xF555

local marker_names = {
    [StationMarker] = "Station protocol",
    [TransferMarker] = "Upgrade transfer",
}

local station_frame_names = {
    [0] = "Identity request",
    [1] = "Identity reply",
    [2] = "Upgrade request",
    [3] = "Upgrade answer",
    [16] = "Command",
    [17] = "Reply",
}

local transfer_frame_names = {
    [0] = "Size request",
    [1] = "Size reply",
    [2] = "Block request",
    [3] = "Block reply",
    [4] = "Transfer end",
}

local upgrade_status_names = { [0] = "Accepted" }

local f = {
    dst = ProtoField.ether("kestrel.dst", "Destination"),
    src = ProtoField.ether("kestrel.src", "Source"),
    first_marker = ProtoField.uint16("kestrel.first_marker", "First marker", base.HEX),
    marker = ProtoField.uint16("kestrel.marker", "Marker", base.HEX, marker_names),
    type = ProtoField.uint16("kestrel.type", "Frame type", base.DEC),
    frame = ProtoField.string("kestrel.frame", "Frame"),
    -- identity reply
    station = ProtoField.ether("kestrel.identity.station", "Station address"),
    manufacturer = ProtoField.string("kestrel.identity.manufacturer", "Manufacturer"),
    product = ProtoField.string("kestrel.identity.product", "Product"),
    model = ProtoField.string("kestrel.identity.model", "Model"),
    version_major = ProtoField.uint8("kestrel.identity.version_major", "Firmware version, first byte", base.HEX),
    version_minor = ProtoField.uint8("kestrel.identity.version_minor", "Firmware version, second byte", base.HEX),
    version = ProtoField.string("kestrel.identity.version", "Firmware version"),
    unused = ProtoField.uint8("kestrel.identity.unused", "Unused", base.HEX),
    -- command and reply lines
    command = ProtoField.string("kestrel.command", "Command"),
    reply = ProtoField.string("kestrel.reply", "Reply"),
    -- upgrade
    status = ProtoField.uint8("kestrel.upgrade.status", "Status", base.DEC, upgrade_status_names),
    size = ProtoField.uint32("kestrel.upgrade.size", "Image size", base.DEC),
    offset = ProtoField.uint32("kestrel.upgrade.offset", "Block offset", base.DEC),
    length = ProtoField.int16("kestrel.upgrade.length", "Block length", base.DEC),
    data = ProtoField.bytes("kestrel.upgrade.data", "Block data"),
    end_value = ProtoField.uint16("kestrel.upgrade.end_value", "End value", base.DEC),
    -- passwords of the session request and the password command
    password = ProtoField.string("kestrel.password", "Password"),
    old_password = ProtoField.string("kestrel.password.old", "Old password"),
    new_password = ProtoField.string("kestrel.password.new", "New password"),
    -- serial line text
    serial_text = ProtoField.string("kestrel.serial.text", "Serial text"),
    serial_command = ProtoField.string("kestrel.serial.command", "Serial command"),
}
kestrel.fields = f

local e_short = ProtoExpert.new("kestrel.short", "Frame shorter than its fields", expert.group.MALFORMED, expert.severity.WARN)
local e_slip = ProtoExpert.new("kestrel.slip", "SLIP framing broken", expert.group.MALFORMED, expert.severity.WARN)
kestrel.experts = { e_short, e_slip }

-- Set when a field of the frame being dissected reaches past its end.
local cut_short = false

-- Texts may be shown in part; numbers and addresses only whole.
local partial_fields = { [f.manufacturer] = true, [f.product] = true, [f.model] = true }

-- A text field ends at its first zero, or at its end when it has none.
local function text_of(range)
    local raw = range:raw()
    local zero = raw:find("\0", 1, true)
    return zero and raw:sub(1, zero - 1) or raw
end

local function text_in(tvb, off, len)
    local avail = math.min(len, tvb:len() - off)
    if avail <= 0 then return "" end
    return text_of(tvb(off, avail))
end

-- Adds the field of len bytes at off, or what the frame holds of a text;
-- true when the frame holds all of it.
local function add_le(tree, field, tvb, off, len)
    local avail = math.min(len, tvb:len() - off)
    if partial_fields[field] then
        if avail > 0 then tree:add(field, tvb(off, avail), text_of(tvb(off, avail))) end
    elseif avail == len then
        tree:add_le(field, tvb(off, avail))
    end
    if avail < len then cut_short = true end
    return avail == len
end

local function frame_name(marker, ftype, tvb, off)
    if marker == StationMarker then
        return station_frame_names[ftype] or ("Station frame type " .. ftype)
    elseif marker == TransferMarker then
        if ftype == 4 and tvb:len() >= off + 2 and tvb(off, 2):le_uint() == 1 then
            return "Transfer end acknowledgement"
        end
        return transfer_frame_names[ftype] or ("Transfer frame type " .. ftype)
    end
    return "Unknown marker"
end

-- kestrelctl writes the passwords of "AT#999=1/..." and "AT#pw.../..." into
-- its captures as this run of stars unless told to keep them.
local Redacted = "********"
local function password_text(text)
    if text == Redacted then return "(redacted in the capture)" end
    return text
end

local function add_passwords(tree, range, text)
    local session = text:match("^[Aa][Tt]#999=1/([^\r\n]*)")
    if session then
        tree:add(f.password, range, password_text(session))
        return
    end
    local change = text:match("^[Aa][Tt]#[Pp][Ww]([^\r\n]*)")
    if not change then return end
    local old, new = change:match("^([^/]*)/(.*)$")
    if change == Redacted .. "/" .. Redacted then old, new = Redacted, Redacted end
    if old then
        tree:add(f.old_password, range, password_text(old))
        tree:add(f.new_password, range, password_text(new))
    end
end

-- Dissects what follows the first marker: second marker, type and fields.
-- Offsets of the fields are counted from the start of tvb, which is the
-- frame's byte 14.
local function dissect_body(tvb, pinfo, tree)
    if tvb:len() < 4 then
        tree:add_proto_expert_info(e_short)
        return
    end
    tree:add_le(f.marker, tvb(0, 2))
    tree:add_le(f.type, tvb(2, 2))
    local marker = tvb(0, 2):le_uint()
    local ftype = tvb(2, 2):le_uint()
    local B = 4 -- the frame's byte 18
    local name = frame_name(marker, ftype, tvb, B)
    tree:add(f.frame, name):set_generated()
    tree:append_text(", " .. name)
    local info = name
    cut_short = false

    if marker == StationMarker then
        if ftype == 1 then
            add_le(tree, f.station, tvb, B, 6)
            add_le(tree, f.manufacturer, tvb, B + 6, 64)
            add_le(tree, f.product, tvb, B + 70, 64)
            add_le(tree, f.model, tvb, B + 134, 16)
            if add_le(tree, f.version_major, tvb, B + 150, 1) and add_le(tree, f.version_minor, tvb, B + 151, 1) then
                local v = tvb(B + 150, 1):string() .. "." .. tvb(B + 151, 1):string()
                tree:add(f.version, tvb(B + 150, 2), v)
            end
            add_le(tree, f.unused, tvb, B + 152, 1)
            if tvb:len() >= B + 6 then
                info = info .. " " .. tostring(tvb(B, 6):ether()) .. " " .. text_in(tvb, B + 6, 64)
            end
        elseif ftype == 3 then
            if add_le(tree, f.status, tvb, B, 1) then
                info = info .. (tvb(B, 1):uint() == 0 and " (accepted)" or " (refused)")
            end
        elseif ftype == 16 or ftype == 17 then
            local field = ftype == 16 and f.command or f.reply
            local avail = math.min(80, tvb:len() - B)
            if avail > 0 then
                tree:add(field, tvb(B, avail), text_in(tvb, B, 80))
                if ftype == 16 then add_passwords(tree, tvb(B, avail), text_in(tvb, B, 80)) end
                info = info .. " " .. string.format("%q", text_in(tvb, B, 80))
            else
                tree:add_proto_expert_info(e_short)
            end
        end
    elseif marker == TransferMarker then
        if ftype == 1 then
            if add_le(tree, f.size, tvb, B, 4) then info = info .. " size=" .. tvb(B, 4):le_uint() end
        elseif ftype == 2 or ftype == 3 then
            local ok = add_le(tree, f.offset, tvb, B, 4)
            ok = add_le(tree, f.length, tvb, B + 4, 2) and ok
            if ok then
                local length = tvb(B + 4, 2):le_int()
                info = info .. " offset=" .. tvb(B, 4):le_uint() .. " length=" .. length
                if ftype == 3 and length > 0 then
                    local avail = math.min(length, tvb:len() - (B + 6))
                    if avail > 0 then tree:add(f.data, tvb(B + 6, avail)) end
                    if avail < length then tree:add_proto_expert_info(e_short) end
                end
            end
        elseif ftype == 4 then
            add_le(tree, f.end_value, tvb, B, 2)
        end
    end
    if cut_short then tree:add_proto_expert_info(e_short) end
    pinfo.cols.info:set(info)
end

local function dissect_ethernet(tvb, pinfo, tree)
    pinfo.cols.protocol:set("KESTREL")
    local subtree = tree:add(kestrel, tvb())
    dissect_body(tvb, pinfo, subtree)
    return tvb:len()
end

-- Undoes SLIP framing (END 0xC0, ESC 0xDB, ESC_END 0xDC, ESC_ESC 0xDD) of
-- the first non-empty frame in the record; nil when there is none.
local function slip_decode(tvb)
    local out = ByteArray.new()
    local i, n = 0, tvb:len()
    local started, escaped = false, false
    while i < n do
        local b = tvb(i, 1):uint()
        i = i + 1
        if b == 0xC0 then
            if started and out:len() > 0 then return out end
            started = true
        elseif started then
            if escaped then
                if b == 0xDC then b = 0xC0 elseif b == 0xDD then b = 0xDB end
                escaped = false
                out:append(ByteArray.new(string.format("%02x", b)))
            elseif b == 0xDB then
                escaped = true
            else
                out:append(ByteArray.new(string.format("%02x", b)))
            end
        end
    end
    return nil
end

local function dissect_serial(tvb, pinfo, tree)
    pinfo.cols.protocol:set("KESTREL")
    local subtree = tree:add(kestrel, tvb(), "Kestrel station protocol, serial line")
    if tvb:len() > 0 and tvb(0, 1):uint() == 0xC0 then
        local bytes = slip_decode(tvb)
        if not bytes or bytes:len() < 14 then
            subtree:add_proto_expert_info(e_slip)
            pinfo.cols.info:set("SLIP frame (broken)")
            return tvb:len()
        end
        local frame = bytes:tvb("SLIP-decoded frame")
        subtree:add(f.dst, frame(0, 6))
        subtree:add(f.src, frame(6, 6))
        subtree:add(f.first_marker, frame(12, 2))
        dissect_body(frame(14):tvb(), pinfo, subtree)
        return tvb:len()
    end
    local text = tvb():string()
    local visible = text:gsub("\r", "\\r"):gsub("\n", "\\n")
    local is_command = text:match("^[Aa][Tt]") or text:match("^%+%+%+")
    subtree:add(is_command and f.serial_command or f.serial_text, tvb(), text)
    add_passwords(subtree, tvb(), text)
    pinfo.cols.info:set((is_command and "Command " or "Text ") .. visible)
    return tvb:len()
end

kestrel.dissector = dissect_ethernet
DissectorTable.get("ethertype"):add(0xAAAA, kestrel)

local kestrel_serial = Proto("kestrel_serial", "Kestrel serial line")
kestrel_serial.dissector = dissect_serial
DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, kestrel_serial)

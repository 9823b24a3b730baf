-- Run by ardour7-lua (or ardour8-lua): instantiates Aulix in a fresh session and checks what Ardour sees.
-- Usage: ardour7-lua ListAulix.lua <session folder that does not exist yet>
local folder = arg[1]
assert(folder, "usage: ListAulix.lua <session folder>")

dofile(debug.getinfo(1, "S").source:match("^@(.*)/") .. "/AulixSession.lua")
start_session(folder, "aulix")

local found = nil
for info in ARDOUR.LuaAPI.list_plugins():iter() do
  if info.type == ARDOUR.PluginType.VST3 and info.name == "Aulix" then found = info end
end
assert(found, "Aulix is not among Ardour's VST3 plug-ins")
print("found", found.name, found.creator, found.category)
assert(found.creator == "QELT", "vendor " .. found.creator)
assert(found.category == "Fx|Spatial", "category " .. found.category)

local processor = ARDOUR.LuaAPI.new_plugin(Session, "Aulix", ARDOUR.PluginType.VST3, "")
assert(not processor:isnil(), "Aulix not instantiated")
local plugin = processor:to_insert():plugin(0)
assert(plugin:name() == "Aulix", "instance name " .. plugin:name())

local count = plugin:parameter_count()
print("parameters", count)
local names = {}
for i = 0, count - 1 do
  names[i] = plugin:parameter_label(i)
  print(i, names[i])
end

-- 203 of the plug-in and the host bypass of the VST3 client.
assert(count == 204, "parameter count " .. count)
local expected = {
  [0] = "Pos X", [1] = "Pos Y", [2] = "Pos X 1", [3] = "Pos Y 1", [127] = "Pos Y 63",
  [128] = "Gain", [129] = "Crossfade Time", [130] = "Interpolation Mode", [131] = "Grid Mode",
  [132] = "Convolution Thread Mode", [133] = "Gain Exponent", [134] = "KNN Radius", [135] = "KNN Number",
  [136] = "Normalise RIRs", [137] = "Input Mute 1", [200] = "Input Mute 64", [201] = "Scenario",
  [202] = "Normalised Num. Outputs", [203] = "Bypass",
}
for index, name in pairs(expected) do
  assert(names[index] == name, "parameter " .. index .. " is '" .. tostring(names[index]) .. "', expected '" .. name .. "'")
end

-- On a mono track, running in the dummy engine for a moment.
local tracks = Session:new_audio_track(1, 2, nil, 1, "input", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
local track = tracks:front()
-- Ardour 7.3 races its engine's latency update against the output ports that a
-- reconfigured route creates (seen as rare segfaults in Port::get_connections):
-- add the plug-in with the engine stopped.
AudioEngine:stop(false)
assert(track:add_processor_by_index(processor, 0, nil, true) == 0, "Aulix not added to a track")
assert(AudioEngine:start(false) == 0, "engine did not restart")
assert(processor:active(), "Aulix not active on the track")
local insert = processor:to_insert()
print("track streams", insert:input_streams():n_audio(), insert:output_streams():n_audio())
ARDOUR.LuaAPI.set_processor_param(processor, 128, 0.5)
ARDOUR.LuaAPI.usleep(300000)

insert = nil
track = nil
tracks = nil
plugin = nil
processor = nil
collectgarbage()
close_session()
print("ardour: all checks passed")

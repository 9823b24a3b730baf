-- Run by ardour7-lua: Aulix on a track of the given layout, fed with test impulses, exported
-- offline (freewheel) from the master bus: the export must hold the room's response.
-- Usage: ardour7-lua PlayTrackLayout.lua <session folder that does not exist yet> <stereo|mono-two-outputs>
local folder, layout = arg[1], arg[2]
assert(folder and layout, "usage: PlayTrackLayout.lua <session folder> <stereo|mono-two-outputs>")

dofile(debug.getinfo(1, "S").source:match("^@(.*)/") .. "/ExportMaster.lua")

AudioEngine:set_backend("None (Dummy)", "", "")
local session = create_session(folder, "layout", 48000)
assert(session, "session not created")

local inputs = (layout == "stereo") and 2 or 1
local tracks = Session:new_audio_track(inputs, 2, nil, 1, layout, ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
local track = tracks:front()
-- Processors see the generator's signal only while the track monitors its input.
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
-- Channels pass straight to the master bus, unpanned; strict I/O keeps the track's two
-- output ports (Ardour 7.3 races its latency update against ports added while it runs).
track:panner_shell():set_bypassed(true)
track:set_strict_io(true)

local impulses = ARDOUR.LuaAPI.new_luaproc(Session, "Aulix Test Impulses")
assert(not impulses:isnil(), "the impulse generator script was not found")
local aulix = ARDOUR.LuaAPI.new_plugin(Session, "Aulix", ARDOUR.PluginType.VST3, "")
assert(not aulix:isnil(), "Aulix not instantiated")
assert(track:add_processor_by_index(impulses, 0, nil, true) == 0, "impulse generator not added")
assert(track:add_processor_by_index(aulix, 1, nil, true) == 0, "Aulix not added")
if layout ~= "stereo" then
  -- One input, two outputs: what a mono track with a stereo insert asks of the plug-in.
  local two = ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2)
  assert(track:customize_plugin_insert(aulix, 1, two, ARDOUR.ChanCount(ARDOUR.DataType("audio"), 1)),
         "the insert could not be given two outputs")
end
local insert = aulix:to_insert()
print("insert streams", insert:input_streams():n_audio(), insert:output_streams():n_audio())
assert(insert:input_streams():n_audio() == inputs, "the insert's inputs")

-- KNN, the moving source on node 5 (3 m, 2.5 m) of the 8 m x 6 m room: the node under it
-- takes all but 0.13 % of the gain, so the output is that node's response.
ARDOUR.LuaAPI.set_processor_param(aulix, 131, 1.0)
ARDOUR.LuaAPI.set_processor_param(aulix, 0, 3.0 / 8.0)
ARDOUR.LuaAPI.set_processor_param(aulix, 1, 2.5 / 6.0)
ARDOUR.LuaAPI.usleep(1500000)

export_master(folder, "aulix-" .. layout, 2 * 48000)

insert = nil
aulix = nil
impulses = nil
track = nil
tracks = nil
collectgarbage()
close_session()
print("ardour: layout passed")

-- Run by ardour7-lua (or ardour8-lua): Aulix on a track made as Ardour's Add Track dialog makes
-- it, inserted as Ardour configures it, fed with test impulses and exported offline (freewheel)
-- from the master bus: the export must hold the room's response.
-- Usage: PlayTrackLayout.lua <session folder that does not exist yet> <name> <track inputs>
--                            <strict|loose> [bypass-panner]
local folder, name, inputs, strict, panner = arg[1], arg[2], tonumber(arg[3]), arg[4], arg[5]
assert(folder and name and inputs and (strict == "strict" or strict == "loose"),
       "usage: PlayTrackLayout.lua <session folder> <name> <track inputs> <strict|loose> [bypass-panner]")

local here = debug.getinfo(1, "S").source:match("^@(.*)/")
dofile(here .. "/ExportMaster.lua")

AudioEngine:set_backend("None (Dummy)", "", "")
local session = create_session(folder, name, 48000)
assert(session, "session not created")

-- What the Add Track dialog does: the track's outputs follow the master bus (two channels),
-- its inputs are the chosen channel count, Strict-I/O as ticked.
local masterInputs = Session:master_out():n_inputs():n_audio()
local tracks = Session:new_audio_track(inputs, masterInputs, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
local track = tracks:front()
track:set_strict_io(strict == "strict")
-- Processors see the generator's signal only while the track monitors its input.
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
if panner == "bypass-panner" then
  track:panner_shell():set_bypassed(true)
end

local impulses = ARDOUR.LuaAPI.new_luaproc(Session, "Aulix Test Impulses")
assert(not impulses:isnil(), "the impulse generator script was not found")
local aulix = ARDOUR.LuaAPI.new_plugin(Session, "Aulix", ARDOUR.PluginType.VST3, "")
assert(not aulix:isnil(), "Aulix not instantiated")
assert(track:add_processor_by_index(impulses, 0, nil, true) == 0, "impulse generator not added")
assert(track:add_processor_by_index(aulix, 1, nil, true) == 0, "Aulix not added")
local insert = aulix:to_insert()
print("track", name, "inputs", inputs, strict, "insert streams", insert:input_streams():n_audio(),
      insert:output_streams():n_audio(), "track outputs", track:n_outputs():n_audio())
assert(insert:input_streams():n_audio() == inputs, "the insert's inputs")

-- KNN, the moving source on node 5 (3 m, 2.5 m) of the 8 m x 6 m room: the node under it
-- takes all but 0.13 % of the gain, so the output is that node's response.
ARDOUR.LuaAPI.set_processor_param(aulix, 131, 1.0)
ARDOUR.LuaAPI.set_processor_param(aulix, 0, 3.0 / 8.0)
ARDOUR.LuaAPI.set_processor_param(aulix, 1, 2.5 / 6.0)
ARDOUR.LuaAPI.usleep(1500000)

export_master(folder, "aulix-" .. name, 2 * 48000)

insert = nil
aulix = nil
impulses = nil
track = nil
tracks = nil
collectgarbage()
close_session()
print("ardour: layout passed")

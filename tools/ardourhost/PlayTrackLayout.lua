-- Run by ardour7-lua (or ardour8-lua): Aulix on a track made as Ardour's Add Track dialog makes
-- it, inserted as Ardour configures it, fed with test impulses and exported offline (freewheel)
-- from the master bus: the export must hold the room's response.
-- Usage: PlayTrackLayout.lua <session folder that does not exist yet> <name> <track inputs>
--                            [bypass-panner]
local folder, name, inputs, panner = arg[1], arg[2], tonumber(arg[3]), arg[4]
assert(folder and name and inputs,
       "usage: PlayTrackLayout.lua <session folder> <name> <track inputs> [bypass-panner]")

dofile(debug.getinfo(1, "S").source:match("^@(.*)/") .. "/AulixSession.lua")

start_session(folder, name)
local track = add_track(name, inputs)
if panner == "bypass-panner" then
  track:panner_shell():set_bypassed(true)
end
local aulix = insert_aulix(track, true)
local insert = aulix:to_insert()
print("track", name, "inputs", inputs, "insert streams", insert:input_streams():n_audio(),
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
track = nil
collectgarbage()
close_session()
print("ardour: layout passed")

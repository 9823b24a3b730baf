-- Run by ardour7-lua: the session that window-close-stress.sh opens in Ardour's GUI, two tracks
-- made as the Add Track dialog makes them (mono and stereo, Strict-I/O), Aulix on each, saved.
-- Usage: ardour7-lua StressSession.lua <session folder that does not exist yet>
local folder = arg[1]
assert(folder, "usage: StressSession.lua <session folder>")

dofile(debug.getinfo(1, "S").source:match("^@(.*)/") .. "/AulixSession.lua")

start_session(folder, "stress")
for _, layout in ipairs({ { "Mono", 1 }, { "Stereo", 2 } }) do
  local track = add_track(layout[1], layout[2])
  insert_aulix(track, false)
  track = nil
end
collectgarbage()
Session:save_state("", false, false, false, false, false)
close_session()
print("ardour: stress session made")

-- Run by ardour7-lua (or ardour8-lua): Aulix on a mono track as the Add Track dialog makes it
-- (one input, the master bus's two outputs, Strict-I/O), a preset saved as Ardour's "+" in the
-- plug-in window saves it, the settings changed, the preset recalled: the recall must return,
-- Ardour must read back the recalled values, and the export must play them (the room's
-- response at the recalled position and gain).
-- Usage: RecallPreset.lua <session folder that does not exist yet>
local folder = arg[1]
assert(folder, "usage: RecallPreset.lua <session folder>")

dofile(debug.getinfo(1, "S").source:match("^@(.*)/") .. "/AulixSession.lua")

local track, aulix = start_mono_session(folder, "recall", true)
local plugin = aulix:to_insert():plugin(0)

-- Host order: 0 Pos X, 1 Pos Y, 128 Gain (-30..10 dB), 129 Crossfade Time, 131 Grid Mode.
-- Saved: KNN with the source on node 5 (3 m, 2.5 m of 8 m x 6 m) at -6 dB; then changed.
local saved = { [0] = 3.0 / 8.0, [1] = 2.5 / 6.0, [128] = 0.6, [129] = 0.25, [131] = 1.0 }
local changed = { [0] = 0.9, [1] = 0.1, [128] = 0.3, [129] = 0.75, [131] = 0.0 }

local function apply(values)
  for index, value in pairs(values) do
    ARDOUR.LuaAPI.set_processor_param(aulix, index, value)
  end
  ARDOUR.LuaAPI.usleep(500000)
end

local function check(values, what)
  for index, value in pairs(values) do
    local got = ARDOUR.LuaAPI.get_processor_param(aulix, index, true)
    print(what, "parameter", index, "is", got, "expected", value)
    assert(math.abs(got - value) < 1e-3, what .. ": parameter " .. index .. " is " .. got .. ", expected " .. value)
  end
end

apply(saved)
check(saved, "before saving")
local preset = plugin:save_preset("aulix-recall")
assert(preset and preset.valid, "the preset was not saved")
print("saved preset", preset.label, preset.uri)

apply(changed)
check(changed, "changed")

-- Ardour 7.3 recalls while holding its process lock: a plug-in that asks the host to re-read
-- its parameters from within the recall makes the host wait on itself, forever. The test's
-- time limit ends such a run; a recall that returns late fails here.
print("recalling preset")
local started = os.time()
assert(plugin:load_preset(preset), "the preset was not recalled")
local seconds = os.time() - started
print("recalled in about", seconds, "s")
assert(seconds <= 5, "recalling the preset took " .. seconds .. " s")
ARDOUR.LuaAPI.usleep(1500000)
check(saved, "recalled")
-- Ardour must read the recalled values inside its call: values it learns only afterwards count
-- as edits made after the recall, and its preset list shows the preset as modified ("* name").
Session:save_state("", false, false, false, false, false)
local file = assert(io.open(folder .. "/recall.ardour"), "the session file was not written")
local session_xml = file:read("*a")
file:close()
assert(session_xml:find('last%-preset%-label="aulix%-recall"'), "Ardour does not name the recalled preset")
assert(not session_xml:find('parameter%-changed%-since%-last%-preset="1"'),
       "Ardour shows the recalled preset as modified")
print("the recalled preset is not marked as modified")

export_master(folder, "aulix-recall", 2 * 48000)

preset = nil
plugin = nil
aulix = nil
track = nil
collectgarbage()
close_session()
print("ardour: preset passed")

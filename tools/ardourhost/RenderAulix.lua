-- Run by ardour7-lua (or ardour8-lua): Aulix on a mono track with automated parameters, exported offline
-- (freewheel) through Ardour's dummy engine; the export must finish and write its file.
-- Usage: ardour7-lua RenderAulix.lua <session folder that does not exist yet>
local folder = arg[1]
assert(folder, "usage: RenderAulix.lua <session folder>")

dofile(debug.getinfo(1, "S").source:match("^@(.*)/") .. "/AulixSession.lua")

local track, processor = start_mono_session(folder, "render", false)

-- Plain settings, then automation of Pos X (0) and Gain (128) over the exported range.
ARDOUR.LuaAPI.set_processor_param(processor, 131, 1.0)
ARDOUR.LuaAPI.set_processor_param(processor, 136, 1.0)
local insert = processor:to_insert()
local automated = 0
for _, index in ipairs({ 0, 128 }) do
  local control = insert:to_automatable():automation_control(
    Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, index), true)
  assert(not control:isnil(), "no automation control for parameter " .. index)
  local list = control:alist()
  list:add(Temporal.timepos_t(0), 0.1, false, true)
  list:add(Temporal.timepos_t(48000), 0.9, false, true)
  list:add(Temporal.timepos_t(96000), 0.3, false, true)
  control:set_automation_state(ARDOUR.AutoState.Play)
  automated = automated + 1
end
print("automated parameters", automated)

export_master(folder, "aulix-render", 2 * 48000)

insert = nil
track = nil
processor = nil
collectgarbage()
close_session()
print("ardour: render passed")

-- Loaded by the test scripts: a fresh session on Ardour's dummy engine, tracks made as the Add
-- Track dialog makes them, the plug-ins inserted as Ardour configures them, and the export.

-- A new session in `folder` (which must not exist yet) at 48 kHz; Ardour's dummy engine
-- renders it, faster than real time when exporting.
function start_session(folder, name)
  AudioEngine:set_backend("None (Dummy)", "", "")
  assert(create_session(folder, name, 48000), "session not created")
end

-- What the Add Track dialog makes: `inputs` input channels, as many outputs as the master bus
-- has inputs (two), Strict-I/O ticked, as it is by default.
function add_track(name, inputs)
  local tracks = Session:new_audio_track(inputs, Session:master_out():n_inputs():n_audio(), nil, 1, name,
                                         ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  track:set_strict_io(true)
  return track
end

-- Aulix at the top of the track's processors, optionally after the test impulse generator
-- (a Lua DSP script of ours that Ardour finds in its user script folder), each inserted as
-- Ardour configures it. Returns Aulix's processor.
function insert_aulix(track, with_impulses)
  local index = 0
  if with_impulses then
    -- Processors see the generator's signal only while the track monitors its input.
    track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
    local impulses = ARDOUR.LuaAPI.new_luaproc(Session, "Aulix Test Impulses")
    assert(not impulses:isnil(), "the impulse generator script was not found")
    assert(track:add_processor_by_index(impulses, index, nil, true) == 0, "impulse generator not added")
    index = index + 1
  end
  local aulix = ARDOUR.LuaAPI.new_plugin(Session, "Aulix", ARDOUR.PluginType.VST3, "")
  assert(not aulix:isnil(), "Aulix not instantiated")
  assert(track:add_processor_by_index(aulix, index, nil, true) == 0, "Aulix not added")
  return aulix
end

-- A new session with one mono track as Add Track makes it by default (Strict-I/O) and Aulix on
-- it, optionally after the impulse generator. Returns the track and Aulix's processor.
function start_mono_session(folder, name, with_impulses)
  start_session(folder, name)
  local track = add_track(name, 1)
  return track, insert_aulix(track, with_impulses)
end

-- Exports the session's master bus offline (freewheel) as a WAV file "<name>.wav" in
-- `folder`, samples 0 to `length`, with the test's float WAV preset (written by
-- run-ardour-test.sh into Ardour's user export folder).
function export_master(folder, name, length)
  local export = Session:simple_export()
  assert(export:check_outputs(), "no export outputs")
  export:set_name(name)
  export:set_folder(folder)
  export:set_range(0, length)
  assert(export:set_preset("5e0a7d52-33c4-4c8e-9a51-a0b1a0f1e8c3"), "export preset not found")
  assert(export:run_export(), "export failed")
  print("exported", length, "samples")
  export = nil
  collectgarbage()
  -- Marks the end of Ardour's export teardown, where Ardour 7.3 may crash on its own heap
  -- (run-ardour-test.sh runs such a script again).
  print("export released")
end

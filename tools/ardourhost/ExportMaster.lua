-- Loaded by the test scripts: exports the session's master bus offline (freewheel) as a WAV
-- file "<name>.wav" in `folder`, samples 0 to `length`, with the test's float WAV preset
-- (written by run-ardour-test.sh into Ardour's user export folder).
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
end

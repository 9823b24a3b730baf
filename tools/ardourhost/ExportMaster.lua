-- Loaded by the test scripts: exports the session's master bus offline (freewheel) as a WAV
-- file "<name>.wav" in `folder`, samples 0 to `length`.
function export_master(folder, name, length)
  local export = Session:simple_export()
  assert(export:check_outputs(), "no export outputs")
  export:set_name(name)
  export:set_folder(folder)
  export:set_range(0, length)
  assert(export:set_preset("75969a1c-3133-4694-864b-a1fa50e43348"), "export preset not found")
  assert(export:run_export(), "export failed")
  print("exported", length, "samples")
  export = nil
  collectgarbage()
end

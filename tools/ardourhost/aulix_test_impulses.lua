ardour {
	["type"]    = "dsp",
	name        = "Aulix Test Impulses",
	category    = "Utility",
	license     = "MIT",
	author      = "Aulix",
	description = [[Replaces every channel with an impulse of 0.5 every 24000 samples, for Aulix's host test.]]
}

function dsp_ioconfig ()
	return { { audio_in = -1, audio_out = -1 } }
end

local period = 24000
local position = 0

function dsp_run (ins, outs, n_samples)
	local a = {}
	for s = 1, n_samples do
		a[s] = ((position + s - 1) % period == 0) and 0.5 or 0.0
	end
	position = (position + n_samples) % period
	for c = 1, #outs do
		outs[c]:set_table (a, n_samples)
	end
end

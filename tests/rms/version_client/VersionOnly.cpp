// A module that carries nothing but its version resource: installed copies
// of the RMS client with other file versions, for the version checks.

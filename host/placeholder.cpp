// Removed once the module has real sources.

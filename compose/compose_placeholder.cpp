// Replaced by the composition sources.

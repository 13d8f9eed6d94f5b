// Replaced by the importing sources.

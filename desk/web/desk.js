// Placeholder until the pages arrive.

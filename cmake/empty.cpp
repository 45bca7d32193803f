// Keeps an empty layout folder buildable.

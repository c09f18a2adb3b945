"""Our own reader and writer of PI firmware volumes, files and sections."""

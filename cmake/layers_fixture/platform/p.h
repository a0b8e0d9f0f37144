// The test platform.

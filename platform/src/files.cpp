// Filled in next: files and devices.

// Filled in next: errno translation and the message table.

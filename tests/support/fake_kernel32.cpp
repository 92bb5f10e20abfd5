// kernel32 and strsafe as recording doubles for the unit tests (being written).

"""Files in and out for the command line: readers of recordings, chunked stores, result
files written atomically, peak tables, CSV and plots."""

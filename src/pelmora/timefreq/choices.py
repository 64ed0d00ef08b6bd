"""The names pelmora's analytic transform takes, kept apart from :mod:`.analytic` so that
the command line's parsers offer them without importing SciPy."""

WAVELETS = ("morlet", "morse")
NORMS = ("amplitude", "energy")

"""The report's figures, drawn with matplotlib on its Agg canvas (no
display): common axes, scales and marks; the sweep; the sizing; the trace
year; households, prices and EVs; the cases of a batch."""

import matplotlib

matplotlib.use("Agg")

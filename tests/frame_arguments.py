"""The many-file command line that rimora-frame and the Dask example both
read: one table of arguments and what must come out, run through both
programs by dask_test.py.

Each case runs in a fresh folder holding a.png, b.png and d/a.png (three
small PNGs); the arguments follow the program's name.  A status of 2
is a usage error and `line` the message, printed as `PROG: MESSAGE` then
`PROG: see PROG --help`; otherwise `line` is the run's last line (its
summary) after `PROG: `.
"""

CASES = [
    # Numbers: ASCII digits with an optional '-', in C int range.
    (["-o", "out", "rounded", " 5", "a.png"], 2, "not a whole number in int range: ' 5'"),
    (["-o", "out", "rounded", "5 ", "a.png"], 2, "not a whole number in int range: '5 '"),
    (["-o", "out", "rounded", "+5", "a.png"], 2, "not a whole number in int range: '+5'"),
    (["-o", "out", "rounded", "1_0", "a.png"], 2, "not a whole number in int range: '1_0'"),
    (["-o", "out", "rounded", "\u0663", "a.png"], 2,
     "not a whole number in int range: '\u0663'"),
    (["-o", "out", "rounded", "1.5", "a.png"], 2, "not a whole number in int range: '1.5'"),
    (["-o", "out", "rounded", "0x10", "a.png"], 2, "not a whole number in int range: '0x10'"),
    (["-o", "out", "rounded", "2147483648", "a.png"], 2,
     "not a whole number in int range: '2147483648'"),
    (["-o", "out", "solid", "4294967301", "0", "0", "0", "a.png"], 2,
     "not a whole number in int range: '4294967301'"),
    (["-o", "out", "shadow", "-2147483648", "-3", "0", "0", "0", "0", "a.png"], 1,
     "0 framed, 1 failed"),  # the library's canvas too large
    # Colours are 0..255; the other numbers are the library's to check.
    (["-o", "out", "solid", "1", "300", "0", "0", "a.png"], 2, "colours are 0..255, not 300"),
    (["-o", "out", "solid", "1", "0", "-1", "0", "a.png"], 2, "colours are 0..255, not -1"),
    (["-o", "out", "sides", "1", "2", "3", "4", "0", "0", "256", "a.png"], 2,
     "colours are 0..255, not 256"),
    (["-o", "out", "solid", "-1", "0", "0", "0", "a.png"], 2,
     "border width must be >= 0 (got -1)"),
    (["-o", "out", "rounded", "-3", "a.png"], 2, "radius must be >= 0 (got -3)"),
    (["-o", "out", "solid", "2", "255", "0", "255", "a.png"], 0, "1 framed, 0 failed"),
    # How many numbers, and which effect.
    (["-o", "out", "rounded", "a.png"], 2, "not a whole number in int range: 'a.png'"),
    (["-o", "out", "rounded", "5"], 2, "rounded takes 1 number (RADIUS) and then the files"),
    (["-o", "out", "solid", "1", "2", "3", "a.png"], 2,
     "not a whole number in int range: 'a.png'"),
    (["-o", "out", "rounded", "5", "6", "a.png"], 2, "rounded takes 1 number (RADIUS), not more"),
    (["-o", "out", "blur", "5", "a.png"], 2, "unknown effect 'blur'"),
    # Options: anywhere before '--', values joined or apart, in any case for -f.
    (["rounded", "5", "a.png", "-o", "out"], 0, "1 framed, 0 failed"),
    (["-oout", "-f", "JPG", "rounded", "5", "a.png", "b.png"], 0, "2 framed, 0 failed"),
    (["--output-dir=out", "--format=bmp", "rounded", "5", "a.png"], 0, "1 framed, 0 failed"),
    (["-o", "out", "-f", "gif", "rounded", "5", "a.png"], 2,
     "unknown format 'gif' (png, jpg, jpeg or bmp)"),
    (["-o", "", "rounded", "5", "a.png"], 2, "-o takes a folder name, not an empty one"),
    (["-o", "out", "--bogus", "rounded", "5", "a.png"], 2, "unknown option '--bogus'"),
    (["-o", "out", "-x", "rounded", "5", "a.png"], 2, "unknown option '-x'"),
    (["-o", "out", "--overwrite=yes", "rounded", "5", "a.png"], 2,
     "--overwrite takes no value"),
    (["rounded", "5", "a.png", "-o"], 2, "-o takes a value"),
    (["rounded", "5", "a.png", "--format"], 2, "--format takes a value"),
    (["-o", "out", "rounded", "5", "--", "-o"], 1, "0 framed, 1 failed"),
    # The files: the same file twice is framed once, by any spelling.
    (["-o", "out", "rounded", "5", "a.png", "a.png", "./a.png", "b.png"], 0,
     "2 framed, 0 failed"),
    (["-o", "out", "-f", "png", "rounded", "5", "a.png", "d/../a.png"], 0,
     "1 framed, 0 failed"),
    (["-o", "out", "rounded", "5", "a.png", "missing.png"], 1, "1 framed, 1 failed"),
    (["-o", "out", "rounded", "5", "a.png", "d"], 1, "1 framed, 1 failed"),
    # Outputs named alike, or over their input.
    (["-o", "out", "-f", "png", "rounded", "5", "a.png", "d/a.png", "b.png"], 1,
     "1 framed, 2 failed"),
    (["-o", ".", "rounded", "5", "a.png", "b.png"], 1, "0 framed, 2 failed"),
    (["-o", ".", "--overwrite", "rounded", "5", "a.png"], 0, "1 framed, 0 failed"),
    (["rounded", "5", "a.png", "b.png"], 0, "2 framed, 0 failed"),
]

"""Runs code cells in a new notebook through nbclient, as Jupyter runs them, and writes what each
cell showed as frames for frontends.R: a line "CHANNEL LENGTH", then LENGTH bytes of UTF-8 text.
Channels: "cell" (its text is the number of the cell that starts), "out" and "err" (the stdout
and stderr streams), "error" (the error a cell ended with: name and value), "display" (a
result's plain text).

Usage: python3 notebook.py KERNEL OUTPUT CELL_FILE...
"""
import sys

import nbclient
import nbformat


def frame(out, channel, text):
    data = text.encode("utf-8")
    out.write(("%s %d\n" % (channel, len(data))).encode("ascii"))
    out.write(data)


def main(kernel, output, *cell_files):
    nb = nbformat.v4.new_notebook()
    for path in cell_files:
        with open(path, encoding="utf-8") as f:
            nb.cells.append(nbformat.v4.new_code_cell(f.read()))
    # allow_errors: a cell that ends in an error is part of what is checked; the cells after it run.
    client = nbclient.NotebookClient(nb, kernel_name=kernel, timeout=120, allow_errors=True)
    client.execute()
    with open(output, "wb") as out:
        for number, cell in enumerate(nb.cells, start=1):
            frame(out, "cell", str(number))
            for o in cell.outputs:
                if o.output_type == "stream":
                    frame(out, "out" if o.name == "stdout" else "err", o.text)
                elif o.output_type == "error":
                    frame(out, "error", "%s: %s" % (o.ename, o.evalue))
                else:
                    frame(out, "display", o.get("data", {}).get("text/plain", ""))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])

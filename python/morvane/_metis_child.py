"""METIS's partition in a process of its own: run as a script by `_partition.metis_partition`
(never imported), it reads the graph from stdin and writes the part of every vertex to stdout.

METIS holds the interpreter lock for as long as it runs, seconds on graphs of millions of
vertices, during which the process cannot take Ctrl-C; in a child, the caller waits with the
lock free and stops the child at once when interrupted.

Input: four int64 (parts, vertices, adjacency entries, bytes per index), then xadj and adjncy
in METIS's index type. Output: one int32 per vertex.
"""

import sys

import numpy as np
import pymetis


def main() -> None:
    stdin = sys.stdin.buffer
    parts, n, m, itemsize = np.frombuffer(stdin.read(32), dtype=np.int64)
    index = np.dtype(f"i{itemsize}")
    xadj = np.frombuffer(stdin.read(int(n + 1) * itemsize), dtype=index)
    adjncy = np.frombuffer(stdin.read(int(m) * itemsize), dtype=index)
    options = pymetis.Options(seed=int(sys.argv[1]))
    _, membership = pymetis.part_graph(int(parts), pymetis.CSRAdjacency(xadj, adjncy), options=options)
    sys.stdout.buffer.write(np.asarray(membership, dtype=np.int32).tobytes())


if __name__ == "__main__":
    main()

"""Writes the seed corpora of the fuzz harnesses (corpus/factorize, corpus/solve, corpus/format)
in the input formats that factorize_fuzz.cpp, solve_fuzz.cpp and format_fuzz.cpp decode. The
seeds are committed; run this again only after changing a format:
python3 core/fuzz/make_corpus.py [build directory, default build/corpus]. The format seeds are
images of factors of every kind, written by the core's tool factor_images
(core/tools/factor_images.cpp), which this builds in that directory."""

import math
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent

APPROXIMATE, FALL_BACK, ERROR = 0, 1, 2
NO_SPLIT = 9
EVERY_BLOCK = 255  # max_dim byte meaning the largest u64


def value(x):
    """The shortest tag of ByteReader::value for a finite x."""
    if not math.isfinite(x):
        raise ValueError("non-finite values are written as their tags")
    if x == int(x) and -112 <= x <= -1:
        return bytes([15 - int(x)])
    if x == int(x) and 1 <= x <= 64:
        return bytes([127 + int(x)])
    if x == 0.0:
        return bytes([1 if struct.pack("<d", x) != struct.pack("<d", 0.0) else 0])
    return bytes([240]) + struct.pack("<d", x)


NAN = bytes([2])


def header(mode, seed=0, split=NO_SPLIT, backend=FALL_BACK, max_dim=24):
    return bytes([mode]) + struct.pack("<Q", seed) + bytes([split, backend, max_dim])


def graph(n, edges, cliques=(), extras=(), layout=0, layout_bytes=b"", rhs=None, **config):
    """A decode_graph input: edges (i, j, w[, kind]) with w as bytes or a number, cliques
    (first, size, w), extra diagonal records (v, x), the layout flags followed by the bytes
    they consume, and a right-hand side of n ones unless given."""
    out = bytearray(header(1, **config))
    out += bytes([n, len(edges)])
    for e in edges:
        i, j, w = e[:3]
        kind = e[3] if len(e) > 3 else 0
        out += bytes([i, j]) + (w if isinstance(w, bytes) else value(w)) + bytes([kind])
    if n > 0:
        out += bytes([len(cliques)])
        for first, size, w in cliques:
            out += bytes([first, size]) + value(w)
    out += bytes([len(extras)])
    for v, x in extras:
        out += bytes([v]) + value(x)
    out += bytes([layout]) + layout_bytes
    rhs = [255] * n if rhs is None else rhs
    out += bytes([len(rhs)]) + bytes(rhs)
    return bytes(out)


def raw(n, row_counts, cols, values, length_code=3, first=0, mismatch=2, value_mismatch=2,
        **config):
    """A decode_raw input: row_ptrs from per-row entry counts (0..8), or raw codes."""
    out = bytearray(header(0, **config))
    out += bytes([n, length_code, first]) + bytes(row_counts)
    out += bytes([mismatch, value_mismatch]) + bytes(cols)
    for x in values:
        out += x if isinstance(x, bytes) else value(x)
    out += bytes([0])
    return bytes(out)


def grid(nx, ny):
    edges = []
    for y in range(ny):
        for x in range(nx):
            v = x + nx * y
            if x + 1 < nx:
                edges.append((v, v + 1, 1))
            if y + 1 < ny:
                edges.append((v, v + nx, 1))
    return edges


def factorize_seeds():
    path = [(k, k + 1, 1 + k % 3) for k in range(9)]
    star = [(0, k, k) for k in range(1, 41)]
    complete = [(i, j, 1 + (i * j) % 5) for i in range(12) for j in range(i + 1, 12)]
    return {
        "empty": graph(0, []),
        "one_vertex": graph(1, [], extras=[(0, 2)]),
        "path_laplacian": graph(10, path, backend=APPROXIMATE),
        "path_exact": graph(10, path),
        "grounded_grid": graph(16, grid(4, 4), extras=[(0, 1)], backend=APPROXIMATE),
        "grounded_grid_split": graph(36, grid(6, 6), extras=[(0, 1), (35, 2)], split=4,
                                     backend=APPROXIMATE, seed=7),
        "two_components_exact": graph(12, path[:4] + [(6, 7, 2), (7, 8, 2), (8, 6, 2)],
                                      extras=[(1, 3)], backend=ERROR),
        "hub": graph(41, star, extras=[(5, 1)], backend=APPROXIMATE),
        "hub_split": graph(41, star, split=2, backend=APPROXIMATE),
        # Every vertex of degree 39 or more: star formation merges through the dense
        # accumulators and the sampling searches long tails by bisection.
        "clique": graph(40, [], cliques=[(0, 40, 1)], extras=[(0, 1)], backend=APPROXIMATE),
        "clique_split": graph(48, [(0, 47, 3)], cliques=[(0, 40, 2), (30, 18, 1)], split=3,
                              backend=APPROXIMATE, seed=11),
        "clique_dense": graph(30, [], cliques=[(0, 30, 1)], max_dim=EVERY_BLOCK),
        "complete": graph(12, complete, backend=APPROXIMATE, seed=3),
        # Weights 1e20 then 1 on a path: the dense pivot of the middle vertex cancels to zero.
        "dense_pivot_fails": graph(3, [(0, 1, 1e20), (1, 2, 1)], backend=ERROR),
        "dense_pivot_falls_back": graph(3, [(0, 1, 1e20), (1, 2, 1)], backend=FALL_BACK),
        "every_block_dense": graph(20, grid(4, 5), extras=[(3, 1)], max_dim=EVERY_BLOCK),
        "wide_weights": graph(6, [(0, 1, 1e-300), (1, 2, 1e300), (2, 3, 5e-324), (3, 4, 1.5),
                                  (4, 5, 2.0 ** 600)], backend=APPROXIMATE),
        "positive_off_diagonal": graph(3, [(0, 1, 1, 253), (1, 2, 1)]),
        "missing_mirror": graph(3, [(0, 1, 1), (1, 2, 1, 250)]),
        "asymmetric_within_tolerance": graph(3, [(0, 1, 3, 251), (1, 2, 1)]),
        "asymmetric": graph(3, [(0, 1, 3, 252), (1, 2, 1)]),
        "zero_mirror": graph(3, [(0, 1, 1, 254), (1, 2, 1)]),
        "zero_upper": graph(3, [(0, 1, 1, 255), (1, 2, 1)]),
        "nan_weight": graph(3, [(0, 1, NAN), (1, 2, 1)]),
        "not_dominant": graph(4, path[:3], extras=[(2, -1)]),
        "infinite_diagonal": graph(3, [(0, 1, 1e308), (0, 2, 1e308)]),
        # Every entry split in two, rows shuffled, explicit zeros appended: a rewrite.
        "duplicates_unsorted_zeros": graph(5, path[:4], extras=[(0, 1)], layout=2 | 4 | 8,
                                           layout_bytes=bytes([5]) + bytes([1, 7] * 40)),
        "raw_valid": raw(3, [2, 3, 2], [0, 1, 0, 1, 2, 1, 2], [1, -1, -1, 2, -1, -1, 1]),
        "raw_unsorted_duplicates": raw(2, [3, 2], [1, 0, 1, 1, 0],
                                       [-0.5, 3, -0.5, 2, -1]),
        "raw_row_ptrs_length": raw(3, [], [], [], length_code=0),
        "raw_row_ptrs_start": raw(2, [1, 1], [0, 1], [1, 1], first=245),
        "raw_row_ptrs_decreasing": raw(3, [3, 233, 2], [0, 1, 2], [1, 1, 1]),
        "raw_column_out_of_bounds": raw(2, [1, 1], [0, 241], [1, 1]),
        "raw_length_mismatch": raw(2, [1, 1], [0, 1], [1, 1, 1], value_mismatch=0),
        "raw_nan": raw(2, [1, 1], [0, 1], [NAN, 1]),
    }


def block_approximate(dim, steps, root, singular=1):
    """steps: (end increment 0..5, scale, pivot, targets, fractions)."""
    out = bytearray([dim, singular, 0, 3])
    targets, fractions = [], []
    for inc, scale, pivot, ts, fs in steps:
        out += bytes([inc]) + value(scale) + bytes([pivot])
        targets += ts
        fractions += fs
    out += bytes([3]) + bytes(targets) + bytes([3])
    for f in fractions:
        out += value(f)
    out += bytes([root])
    return bytes(out)


def block_dense(dim, lower, singular=1, length_code=3):
    out = bytearray([dim, singular, 1, length_code])
    for x in lower:
        out += value(x)
    return bytes(out)


def solve_input(n, blocks, permutation=None, rhs=(), out_code=3):
    data = bytearray([n])
    if permutation is None:
        data += bytes([0])
    else:
        data += bytes([2, 3]) + bytes(permutation)
    data += bytes([len(blocks)])
    for b in blocks:
        data += b
    data += bytes([len(rhs)]) + bytes(rhs) + bytes([out_code])
    return bytes(data)


def solve_seeds():
    # A path 0 - 1 - 2 eliminated as 0, 1 with root 2 (fractions 1), and its dense twin.
    path = block_approximate(3, [(1, 0.5, 0, [1], [1]), (1, 0.5, 1, [2], [1])], root=2)
    dense = block_dense(3, [1.5, -0.5, 1.25])
    return {
        "approximate": solve_input(3, [path], rhs=[0, 128, 255]),
        "dense_grounded": solve_input(3, [block_dense(3, [1.5, -0.5, 1.25], singular=0)],
                                      rhs=[10, 200]),
        "two_blocks_permuted": solve_input(6, [path, dense], permutation=[0, 2, 4, 1, 3, 5],
                                           rhs=[1, 2, 3, 4, 5, 6]),
        "one_vertex_blocks": solve_input(2, [block_approximate(1, [], root=0)] * 2, rhs=[9]),
        "pivot_outside": solve_input(3, [block_approximate(
            3, [(1, 0.5, 250, [1], [1]), (1, 0.5, 1, [2], [1])], root=2)]),
        "dense_too_short": solve_input(3, [block_dense(3, [1.5, -0.5], length_code=1)]),
        "dims_exceed_n": solve_input(2, [path]),
    }


def format_seeds(build):
    """Images of small factors of every kind, ordinary and partitioned, double and single
    precision, each with the checksum kept (mode 0) and with the harness asked to rewrite it
    (mode 1); and the committed images of version 2."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DMORVANE_BUILD_BENCH=ON", "-DMORVANE_BUILD_TESTS=OFF"], check=True)
    subprocess.run(["cmake", "--build", str(build), "-j2", "--target", "factor_images"], check=True)
    # Images of version 2 (no precision field), which the reader still takes, stay as they were
    # written by that version's build.
    seeds = {path.name: path.read_bytes() for path in sorted((HERE / "corpus" / "format").glob("*_v2"))}
    with tempfile.TemporaryDirectory() as images:
        subprocess.run([str(build / "core" / "factor_images"), images], check=True)
        for path in sorted(pathlib.Path(images).iterdir()):
            image = path.read_bytes()
            seeds[path.name] = bytes([0]) + image
            seeds[path.name + "_forged"] = bytes([1]) + image
    return seeds


def write(name, seeds):
    directory = HERE / "corpus" / name
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for stem, data in seeds.items():
        (directory / stem).write_bytes(data)


if __name__ == "__main__":
    write("factorize", factorize_seeds())
    write("solve", solve_seeds())
    write("format", format_seeds(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "corpus"))

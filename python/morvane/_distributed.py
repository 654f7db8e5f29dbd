"""The factor of a matrix whose rows are spread over processes, its interface eliminated level by
level across them (morvane.petsc's mode "decomposed").

Every process holds contiguous rows of the matrix, split into parts; each part's interior is
eliminated where its rows are (`_engine.decompose_part`). The interface that leaves is not
gathered to one process: its nodes of the next level are the parts paired as the threaded
partitioned factor pairs them (`_engine.pair_counted`, from the edges between labels counted
by every process and summed), and every node is eliminated by one process, which receives its
rows' contributions from the processes of the level below (`_engine.decompose_level`), leaving
a smaller interface for the next level, until it has fewer than `distribute_rows` rows or one
group is left, and that remainder is factored whole by one process
(`_engine.factorize_interface`). The factor is the threaded partitioned factor of the same parts
with ``repartition_rows=distribute_rows``, bit for bit (on a matrix without singular components:
the threaded factor also removes the mean over those, which needs the whole vector, and is left
to the caller's null space here): every sum runs in the threaded factor's order whatever process
computes it.

Which process holds a node: every node keeps one part whose process holds no node of the levels
above the parts yet (its representative); a pair is held by the process of the higher of its two
representatives and keeps the lower, a part left alone stays where it is. Every process but the
first then holds at most one node above its own parts (with one part per process), and process
0, whose part has no interface rows, holds none.

An application follows the same tree: the parts' forward passes, then for every level the values
of the interface rows (their right-hand side and what every node below added to them) sent to the
processes of the next level's nodes, which sum them in the threaded factor's order and run their
own forward passes; the remainder's factor; then the way back, every node's result at the rows of
the nodes below sent down to them for their backward passes. Messages go point to point between
the processes of neighbouring nodes, one per pair of processes, level and direction.

The communicator is an mpi4py communicator (or anything with its ``Get_rank``, ``Get_size``,
``allgather``, ``alltoall``, ``Isend`` and ``Irecv``), or None for one process. Every collective
step carries every process's failure with it, so that a process whose work raised makes every
process raise rather than leaving the others waiting.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _engine
from ._config import Config
from ._factorization import Factorization

__all__ = ["DISTRIBUTE_ROWS", "DistributedFactor", "agree", "checked"]

#: A level of at least this many interface rows is eliminated by its nodes on their processes;
#: a smaller one is factored whole by one process. Another level costs a message between the
#: processes of neighbouring nodes on the way up and one on the way down of every application;
#: factoring a remainder of this size whole costs its one process about as long per application
#: as those two messages take, so distributing it further saves nothing. (`kRepartitionRows`,
#: the threaded factor's threshold, weighs passes over parts against one factorization on one
#: machine instead.)
DISTRIBUTE_ROWS = 1024

# Tags of this module's messages: _TAG + 2 * level on the way up, + 1 on the way back.
_TAG = 7000

_ERRORS: dict[str, type[Exception]] = {"TypeError": TypeError, "ValueError": ValueError, "MemoryError": MemoryError}

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


class _OneProcess:
    """The communicator of a single process: the collectives hand back what they were given."""

    def Get_rank(self) -> int:
        return 0

    def Get_size(self) -> int:
        return 1

    def allgather(self, value: Any) -> list[Any]:
        return [value]

    def alltoall(self, values: list[Any]) -> list[Any]:
        return list(values)


def checked(comm: Any, kind: str, work: Callable[[], Any]) -> list[Any]:
    """comm's allgather of work() (kind "allgather"), or its alltoall (kind "alltoall": work()
    returns one value per process), on every process, which is collective. If work raised on any
    process, every process raises: the process that failed its own exception, the others the
    same type (RuntimeError for a type that is not a caller's error) saying which process
    failed."""
    size = comm.Get_size()
    failure: BaseException | None = None
    try:
        payload = work()
    except Exception as e:
        failure, payload = e, [None] * size if kind == "alltoall" else None
    try:
        report = None if failure is None else (type(failure).__name__, str(failure))
        if kind == "alltoall":
            got = comm.alltoall([(report, payload[d]) for d in range(size)])
        else:
            got = comm.allgather((report, payload))
        if failure is not None:
            raise failure
        for rank, (other, _) in enumerate(got):
            if other is not None:
                raise _ERRORS.get(other[0], RuntimeError)(f"on rank {rank}: {other[1]}")
        return [value for _, value in got]
    finally:
        # The exception's traceback holds this frame, which holds the exception: without this
        # the cycle would keep what failed alive until the garbage collector runs, on some
        # processes and not others.
        failure = None


def agree(comm: Any, work: Callable[[], Any]) -> Any:
    """work() on every process of comm (None: one process), which is collective; if it raised on
    any process, every process raises (see `checked`)."""
    comm = _OneProcess() if comm is None else comm
    return checked(comm, "allgather", work)[comm.Get_rank()]


@dataclass
class _Node:
    """A node this process holds: its level's DecomposedPart, its rows of the whole matrix
    (ascending), the positions of its interface rows among them, its work array, its stretches
    of the level's outgoing array (its interface rows' right-hand side, then what it adds to its
    touched rows) and of the level's right-hand side and result (`here`: level 0's are stretches
    of this process's rows)."""

    id: int
    part: Any
    rows: IntArray
    own: IntArray
    work: FloatArray
    out_own: slice
    out_sent: slice
    here: slice


@dataclass
class _Link:
    """The messages between one level's nodes and the next level's (or the remainder's) on this
    process. Up: up[d] picks the values for process d out of the level's outgoing array; what
    arrives, every process's in rank order, fills `received` (sources[s] the stretch from s).
    The next level's right-hand side at the rows this process holds there is received[own], to
    which received[rounds[r][1]] is added at rounds[r][0], round after round (a round holds one
    contribution per row, the rounds in node order: each row's sum runs in the threaded
    factor's order). Down: process s gets the next level's result at back[s], and what comes back
    lands where the values went up."""

    up: dict[int, IntArray]
    sources: dict[int, slice]
    received: FloatArray
    own: IntArray
    rounds: list[tuple[IntArray, IntArray]]
    back: dict[int, IntArray]


@dataclass(frozen=True)
class Statistics:
    """What the factor holds and sends: the interface rows left by every level (the parts'
    first), and per process the bytes of its factor, the rows it holds above its parts, and the
    bytes and messages it sends to other processes in one application."""

    interface_rows: tuple[int, ...]
    factor_bytes: tuple[int, ...]
    held_rows: tuple[int, ...]
    sent_bytes: tuple[int, ...]
    messages: tuple[int, ...]


def _label_of(bounds: IntArray, node_of: IntArray, rows: npt.ArrayLike) -> IntArray:
    """The level's node of every row: node_of of its level-0 part."""
    parts = np.searchsorted(bounds, np.asarray(rows, dtype=np.int64), side="right") - 1
    labels: IntArray = node_of[parts]
    return labels


def _rounds(positions: IntArray, indices: IntArray, sources: IntArray) -> list[tuple[IntArray, IntArray]]:
    """Contributions (row position, index of the received value, source node) in rounds: round r
    holds every row's r-th contribution in source order, so that adding the rounds in turn adds
    each row's contributions in source order, and no round names a row twice."""
    if positions.size == 0:
        return []
    order = np.lexsort((sources, positions))
    positions, indices = positions[order], indices[order]
    starts = np.flatnonzero(np.r_[True, positions[1:] != positions[:-1]])
    rank = np.arange(positions.size) - np.repeat(starts, np.diff(np.r_[starts, positions.size]))
    return [(positions[rank == r], indices[rank == r]) for r in range(int(rank.max()) + 1)]


def _concatenated(pieces: list[tuple[npt.NDArray[Any], ...]], dtypes: tuple[Any, ...]) -> list[npt.NDArray[Any]]:
    """Every field of `pieces` (tuples of arrays) laid end to end, empty arrays of `dtypes` for none."""
    if not pieces:
        return [np.zeros(0, dtype=t) for t in dtypes]
    return [np.concatenate(field) for field in zip(*pieces)]


_INT = np.int64
_FLOAT = np.float64
# The fields of what a process sends at the end of a level, and their types: the rows of the
# values it will send in every application, in that order (with the node that sends each and
# whether it is the row's own right-hand side, with the row's own excess, or the node's addition
# to a row it touches); the edges it contributes (both ends, weight, source, index); the excess.
_ENTRY_TYPES = (_INT, _INT, _INT, _FLOAT)
_EDGE_TYPES = (_INT, _INT, _FLOAT, _INT, _INT)
_EXCESS_TYPES = (_INT, _FLOAT, _INT)


def _holders(
    group_of: IntArray, groups: int, present: npt.NDArray[np.bool_], holder: IntArray, representative: IntArray,
    owner: IntArray,
) -> tuple[IntArray, IntArray]:
    """The process of every node of the next level, and its representative part: a pair goes to
    the process of its higher member's representative and keeps the lower member's; a label
    left alone (or a group without interface rows) stays where it is."""
    next_holder = np.zeros(groups, dtype=_INT)
    next_representative = np.zeros(groups, dtype=_INT)
    for g in range(groups):
        members = np.flatnonzero((group_of == g) & present)
        if members.size == 0:
            members = np.flatnonzero(group_of == g)
        low, high = int(members.min()), int(members.max())
        next_representative[g] = representative[low]
        next_holder[g] = owner[representative[high]] if members.size >= 2 else holder[low]
    return next_holder, next_representative


class DistributedFactor:
    """This process's share of the factor and of its application (see the module's text).

    Parameters
    ----------
    comm : mpi4py communicator or None
        The processes; None for one.
    bounds : array of int
        The parts' rows: part j holds rows bounds[j] .. bounds[j + 1] - 1, the parts of every
        process contiguous and in process order.
    owner : array of int
        The process of every part.
    parts : sequence of _engine.DecomposedPart
        This process's parts, eliminated (`_engine.decompose_part`), in part order.
    config : Config
        The factorization's configuration.
    threads : int
        Threads for this process's nodes and the remainder's factorization.
    distribute_rows : int
        A level of at least this many interface rows is distributed; see `DISTRIBUTE_ROWS`.

    Attributes
    ----------
    top : Factorization or None
        The remainder's factor on the process that holds it, None elsewhere and for an empty
        remainder.
    statistics : Statistics
        The same on every process.
    """

    def __init__(
        self, comm: Any, bounds: npt.ArrayLike, owner: npt.ArrayLike, parts: Sequence[Any], config: Config,
        threads: int, distribute_rows: int,
    ) -> None:
        self._comm: Any = _OneProcess() if comm is None else comm
        self._me, self._size = self._comm.Get_rank(), self._comm.Get_size()
        self._pool = ThreadPoolExecutor(threads) if threads > 1 else None
        self._bounds = np.asarray(bounds, dtype=_INT)
        self._config = config
        self._threads = threads
        self._owner = np.asarray(owner, dtype=_INT)
        mine = np.flatnonzero(self._owner == self._me)
        first = int(self._bounds[mine[0]]) if mine.size else 0
        made, here = [], []
        for j, part in zip(mine, parts):
            lo, hi = int(self._bounds[j]), int(self._bounds[j + 1])
            made.append((int(j), part, np.arange(lo, hi, dtype=_INT)))
            here.append(slice(lo - first, hi - first))
        # Level after level: this process's nodes; from every level but the last the values it
        # sends up (and gets back), the link to the next level's nodes (or the remainder), and
        # the next level's right-hand side and result at the rows this process holds there.
        self._levels: list[list[_Node]] = []
        self._outgoing: list[FloatArray] = []
        self._returned: list[FloatArray] = []
        self._links: list[_Link] = []
        self._xs: list[FloatArray] = []
        self._ys: list[FloatArray] = []
        self._interface_rows: list[int] = []
        self.top: Factorization | None = None
        self._build(self._place(made, here), distribute_rows)
        self.statistics = self._gather_statistics()

    def close(self) -> None:
        """Stops the threads."""
        if self._pool is not None:
            self._pool.shutdown()
            self._pool = None

    def _local(self, work: Callable[[], Any]) -> Any:
        """work() on every process, which is collective: its result here, or, if it raised on
        any process, that failure on every process (see `checked`); only the failures travel."""
        result: list[Any] = []
        checked(self._comm, "allgather", lambda: result.append(work()))
        return result[0]

    def _each(self, work: Callable[[Any], Any], items: Sequence[Any]) -> list[Any]:
        """work(item) for every item, on up to `threads` threads (the engine releases the lock
        while it eliminates or applies); results and the first exception in item order."""
        if self._pool is None or len(items) < 2:
            return [work(item) for item in items]
        return list(self._pool.map(work, items))

    # ---- set-up ---------------------------------------------------------------------------------

    def _build(self, nodes: list[_Node], distribute_rows: int) -> None:
        comm, me, bounds, owner = self._comm, self._me, self._bounds, self._owner
        count = bounds.size - 1
        node_of = np.arange(count, dtype=_INT)
        holder = owner.copy()
        representative = np.arange(count, dtype=_INT)
        seed = self._config.seed
        while True:
            self._levels.append(nodes)

            def summary(nodes: list[_Node] = nodes, node_of: IntArray = node_of, count: int = count) -> Any:
                # Every node's interface rows, and the edges this process lists between two
                # labels, counted per pair as the threaded factor counts its list of them.
                codes = [np.zeros(0, _INT)]
                for node in nodes:
                    for a, b, _ in (node.part.interface_edges(), node.part.schur_edges()):
                        la, lb = _label_of(bounds, node_of, a), _label_of(bounds, node_of, b)
                        apart = la != lb
                        codes.append(np.minimum(la, lb)[apart] * count + np.maximum(la, lb)[apart])
                pairs, counts = np.unique(np.concatenate(codes), return_counts=True)
                return [(node.id, int(node.part.interface_rows().size)) for node in nodes], pairs, counts

            gathered = checked(comm, "allgather", summary)
            present = np.zeros(count, dtype=bool)
            m = 0
            for own, _, _ in gathered:
                for node_id, rows in own:
                    present[node_id] = rows > 0
                    m += rows
            self._interface_rows.append(m)
            if m == 0:
                return
            group_of, groups = np.zeros(count, dtype=_INT), 1
            if m >= distribute_rows and count > 1:
                pairs, at = np.unique(np.concatenate([g[1] for g in gathered]), return_inverse=True)
                summed = np.zeros(pairs.size, dtype=np.uint64)
                np.add.at(summed, at, np.concatenate([g[2] for g in gathered]).astype(np.uint64))
                paired, groups = _engine.pair_counted(
                    (pairs // count).astype(np.uint32), (pairs % count).astype(np.uint32), summed, present, count
                )
                group_of = paired.astype(_INT)
            if groups > 1:
                next_holder, next_representative = _holders(group_of, groups, present, holder, representative, owner)
                destination = next_holder[group_of]
            else:
                alive = np.flatnonzero(present)
                top = owner[representative[alive].max()] if alive.size >= 2 else holder[alive[0]]
                destination = np.full(count, top, dtype=_INT)
            level_node_of = node_of
            packed: list[Any] = []

            def pack() -> list[Any]:
                packed.append(self._pack(nodes, lambda rows: destination[_label_of(bounds, level_node_of, rows)]))
                sends: list[Any] = packed[0][2]
                return sends

            # Every step between two collective ones runs inside one of them (`checked`), so
            # that a process which fails there makes the others raise instead of waiting.
            received = checked(comm, "alltoall", pack)
            outgoing, up, _ = packed[0]
            self._outgoing.append(outgoing)
            self._returned.append(np.empty_like(outgoing))
            if groups <= 1:

                def top() -> None:
                    top_rows = self._factor_top(received, count, self._config_of(seed))
                    self._links.append(self._link(received, up, [top_rows]))

                self._local(top)
                return
            node_of = group_of[node_of]
            seed = _engine.part_seed(seed, count)
            held = [int(g) for g in np.flatnonzero(next_holder == me)]
            config = self._config_of(seed)

            def assemble() -> list[_Node]:
                made = self._assemble(received, held, node_of, config)
                self._links.append(self._link(received, up, [rows for _, _, rows in made]))
                offsets = np.cumsum([0] + [rows.size for _, _, rows in made])
                return self._place(made, [slice(int(a), int(b)) for a, b in zip(offsets[:-1], offsets[1:])])

            nodes = self._local(assemble)
            holder, representative, count = next_holder, next_representative, groups

    def _config_of(self, seed: int) -> Config:
        c = self._config
        return Config(seed=seed, split=c.split, backend=c.backend)

    def _place(self, made: list[tuple[int, Any, IntArray]], here: list[slice]) -> list[_Node]:
        """This process's nodes of a level, laid out: the outgoing array holds every node's
        interface rows' right-hand side, then what it adds to its touched rows, node after node."""
        nodes = []
        at = 0
        for (node_id, part, rows), stretch in zip(made, here):
            own = np.searchsorted(rows, part.interface_rows().astype(_INT))
            m, t = own.size, int(part.touched().size)
            work = np.empty(part.work_size)
            nodes.append(_Node(node_id, part, rows, own, work, slice(at, at + m), slice(at + m, at + m + t), stretch))
            at += m + t
        return nodes

    def _pack(
        self, nodes: list[_Node], dest: Callable[[npt.ArrayLike], IntArray]
    ) -> tuple[FloatArray, dict[int, IntArray], list[Any]]:
        """What this process sends at the end of a level to every process: for the next level's
        matrix, its nodes' interface rows with their own excess, their own edges and Schur
        complements' edges (to the processes of both ends) and Schur excess, each with its source
        and place; for the application, the rows of the values it will send in every
        application, in the order it sends them (a node's interface rows, then its touched rows,
        node after node). Returns the level's outgoing array, the positions in it of the values
        for every process, and the message for every process."""
        entries: dict[int, list[tuple[npt.NDArray[Any], ...]]] = {}
        places: dict[int, list[IntArray]] = {}
        edges: dict[int, list[tuple[npt.NDArray[Any], ...]]] = {}
        excess: dict[int, list[tuple[npt.NDArray[Any], ...]]] = {}
        total = 0
        for node in nodes:
            part = node.part
            source = node.id + 1
            own_rows = part.interface_rows().astype(_INT)
            touched = part.touched().astype(_INT)
            rows = np.r_[own_rows, touched]
            kind = np.r_[np.zeros(own_rows.size, _INT), np.ones(touched.size, _INT)]
            own_excess = np.r_[part.interface_excess(), np.zeros(touched.size)]
            where = np.arange(node.out_own.start, node.out_sent.stop, dtype=_INT)
            total = node.out_sent.stop
            ea, eb, ew = part.interface_edges()
            sa, sb, sw = part.schur_edges()
            xr, xw = part.schur_excess()
            a = np.r_[ea.astype(_INT), sa.astype(_INT)]
            b = np.r_[eb.astype(_INT), sb.astype(_INT)]
            w = np.r_[ew, sw]
            src = np.r_[np.zeros(ea.size, _INT), np.full(sa.size, source, _INT)]
            idx = np.r_[np.zeros(ea.size, _INT), np.arange(sa.size, dtype=_INT)]
            xr = xr.astype(_INT)
            to_rows, to_a, to_b, to_x = dest(rows), dest(a), dest(b), dest(xr)
            for d in (int(x) for x in np.unique(np.r_[to_rows, to_a, to_b, to_x])):
                pick = to_rows == d
                entries.setdefault(d, []).append(
                    (rows[pick], np.full(int(pick.sum()), source, _INT), kind[pick], own_excess[pick])
                )
                places.setdefault(d, []).append(where[pick])
                pick = (to_a == d) | (to_b == d)
                edges.setdefault(d, []).append((a[pick], b[pick], w[pick], src[pick], idx[pick]))
                pick = to_x == d
                excess.setdefault(d, []).append((xr[pick], xw[pick], np.full(int(pick.sum()), source, _INT)))
        sends: list[Any] = [None] * self._size
        for d in entries:
            sends[d] = (
                _concatenated(entries[d], _ENTRY_TYPES), _concatenated(edges[d], _EDGE_TYPES),
                _concatenated(excess[d], _EXCESS_TYPES),
            )
        up = {d: np.concatenate(p) for d, p in places.items() if sum(x.size for x in p) > 0}
        return np.empty(total), up, sends

    @staticmethod
    def _received(received: list[Any]) -> tuple[list[npt.NDArray[Any]], ...]:
        """Every process's message of a level laid end to end in rank order: entries, edges, excess."""
        got = [r for r in received if r is not None]
        return (
            _concatenated([tuple(r[0]) for r in got], _ENTRY_TYPES),
            _concatenated([tuple(r[1]) for r in got], _EDGE_TYPES),
            _concatenated([tuple(r[2]) for r in got], _EXCESS_TYPES),
        )

    def _assemble(
        self, received: list[Any], held: list[int], node_of: IntArray, config: Config
    ) -> list[tuple[int, Any, IntArray]]:
        """This process's nodes of the next level, assembled from what it received, and eliminated."""
        if not held:
            return []
        bounds = self._bounds
        (rows, _, kind, own_excess), (a, b, w, src, idx), (xr, xw, xs) = self._received(received)
        own = kind == 0
        rows, own_excess = rows[own], own_excess[own]
        labels = _label_of(bounds, node_of, rows)
        label_a, label_b = _label_of(bounds, node_of, a), _label_of(bounds, node_of, b)
        label_x = _label_of(bounds, node_of, xr)
        part_bounds, part_nodes = bounds.astype(np.uint64), node_of.astype(np.uint32)

        def eliminate(g: int) -> tuple[int, Any, IntArray]:
            mine = labels == g
            order = np.argsort(rows[mine])
            held_rows = rows[mine][order]
            pick = (label_a == g) | (label_b == g)
            x = label_x == g
            part = _engine.decompose_level(
                held_rows.astype(np.uint32), a[pick].astype(np.uint32), b[pick].astype(np.uint32), w[pick],
                src[pick].astype(np.uint32), idx[pick].astype(np.uint64),
                np.r_[held_rows, xr[x]].astype(np.uint32), np.r_[own_excess[mine][order], xw[x]],
                np.r_[np.zeros(held_rows.size, _INT), xs[x]].astype(np.uint32),
                part_bounds, part_nodes, g, config,
            )
            return g, part, held_rows

        made: list[tuple[int, Any, IntArray]] = self._each(eliminate, held)
        return made

    def _factor_top(self, received: list[Any], count: int, config: Config) -> IntArray:
        """The remainder's rows (none but on the process that factors it) and its factor there,
        from every contribution in the threaded factor's order: the own edges in row order, then
        every node's in node order; the excess likewise."""
        (rows, _, kind, own_excess), (a, b, w, src, idx), (xr, xw, xs) = self._received(received)
        own = kind == 0
        top_rows: IntArray = rows[own]
        own_excess = own_excess[own]
        if top_rows.size == 0:
            return top_rows
        rows = top_rows
        order = np.argsort(rows)
        rows, own_excess = rows[order], own_excess[order]
        is_own = src == 0
        order = np.lexsort((np.where(is_own, b, 0), np.where(is_own, a, idx), src))
        a, b, w = a[order], b[order], w[order]
        # Every row's own excess, then every node's contributions in node order (a node names
        # a row once, so each addition is one operation).
        excess = np.zeros(rows.size) + own_excess
        positions = np.searchsorted(rows, xr)
        for source in np.unique(xs):
            pick = xs == source
            excess[positions[pick]] += xw[pick]
        self.top = Factorization(
            _engine.factorize_interface(
                rows.astype(np.uint32), np.searchsorted(rows, a).astype(np.uint32),
                np.searchsorted(rows, b).astype(np.uint32), w, excess, count, config, self._threads,
            )
        )
        top_rows = rows
        return top_rows

    def _link(self, received: list[Any], up: dict[int, IntArray], held: list[IntArray]) -> _Link:
        """The application's messages between a level's nodes and the next level's, whose rows on
        this process are `held` (node after node, as its arrays lay them out)."""
        flat = np.concatenate(held) if held else np.zeros(0, _INT)
        order = np.argsort(flat, kind="stable")
        sources: dict[int, slice] = {}
        at = 0
        for s, r in enumerate(received):
            if r is not None and r[0][0].size:
                sources[s] = slice(at, at + r[0][0].size)
                at += r[0][0].size
        (rows, source, kind, _), _, _ = self._received(received)
        place = order[np.searchsorted(flat[order], rows)] if rows.size else np.zeros(0, _INT)
        own = np.empty(flat.size, dtype=_INT)
        is_own = kind == 0
        own[place[is_own]] = np.flatnonzero(is_own)
        adds = np.flatnonzero(~is_own)
        rounds = _rounds(place[adds], adds, source[adds])
        back = {s: place[stretch] for s, stretch in sources.items()}
        self._xs.append(np.empty(flat.size))
        self._ys.append(np.empty(flat.size))
        return _Link(up, sources, np.empty(at), own, rounds, back)

    def _gather_statistics(self) -> Statistics:
        me = self._me
        factor_bytes = sum(int(node.part.nbytes) for nodes in self._levels for node in nodes)
        if self.top is not None:
            factor_bytes += self.top.nbytes
        held_rows = sum(int(node.rows.size) for nodes in self._levels[1:] for node in nodes)
        if len(self._links) == len(self._levels):
            held_rows += int(self._xs[-1].size)
        sent = messages = 0
        for link in self._links:
            for d, index in link.up.items():
                if d != me:
                    sent, messages = sent + 8 * index.size, messages + 1
            for s, index in link.back.items():
                if s != me:
                    sent, messages = sent + 8 * index.size, messages + 1
        per_process = checked(self._comm, "allgather", lambda: (factor_bytes, held_rows, sent, messages))
        return Statistics(
            tuple(self._interface_rows), tuple(p[0] for p in per_process), tuple(p[1] for p in per_process),
            tuple(p[2] for p in per_process), tuple(p[3] for p in per_process),
        )

    # ---- the application ------------------------------------------------------------------------

    def _up(self, t: int) -> FloatArray:
        """Level t's outgoing values to the processes of the next level's nodes, summed there in
        the threaded factor's order into the next level's right-hand side, which is returned."""
        comm, me, link = self._comm, self._me, self._links[t]
        outgoing, received, tag = self._outgoing[t], link.received, _TAG + 2 * t
        requests = [comm.Irecv(received[stretch], source=s, tag=tag) for s, stretch in link.sources.items() if s != me]
        sends = {d: outgoing[i] for d, i in link.up.items()}
        requests += [comm.Isend(values, dest=d, tag=tag) for d, values in sends.items() if d != me]
        if me in sends:
            received[link.sources[me]] = sends[me]
        for request in requests:
            request.Wait()
        rhs = np.take(received, link.own, out=self._xs[t])
        for positions, indices in link.rounds:
            # A round names every row once: one addition each.
            rhs[positions] += received[indices]
        return rhs

    def _down(self, t: int) -> FloatArray:
        """The next level's result at the rows level t's nodes sent up, back into level t's
        layout of them."""
        comm, me, link = self._comm, self._me, self._links[t]
        above, returned, tag = self._ys[t], self._returned[t], _TAG + 2 * t + 1
        buffers = {d: np.empty(i.size) for d, i in link.up.items()}
        requests = [comm.Irecv(buffers[d], source=d, tag=tag) for d in buffers if d != me]
        sends = {s: above[i] for s, i in link.back.items()}
        requests += [comm.Isend(values, dest=s, tag=tag) for s, values in sends.items() if s != me]
        if me in sends:
            buffers[me] = sends[me]
        for request in requests:
            request.Wait()
        for d, index in link.up.items():
            returned[index] = buffers[d]
        return returned

    def apply(self, b: FloatArray, out: FloatArray) -> None:
        """out = Z b at this process's rows (both its rows' values, contiguous); collective."""
        rhs = b
        for t, nodes in enumerate(self._levels):
            outgoing = self._outgoing[t] if t < len(self._outgoing) else None

            def forward(node: _Node, rhs: FloatArray = rhs, outgoing: FloatArray | None = outgoing) -> None:
                mine = rhs[node.here]
                if outgoing is None:
                    node.part.forward(mine, node.work, np.empty(0))
                else:
                    node.part.forward(mine, node.work, outgoing[node.out_sent])
                    outgoing[node.out_own] = mine[node.own]

            self._each(forward, nodes)
            if t < len(self._links):
                rhs = self._up(t)
        if len(self._links) == len(self._levels) and self.top is not None:
            self.top.apply(self._xs[-1], out=self._ys[-1])
        for t in range(len(self._levels) - 1, -1, -1):
            result = out if t == 0 else self._ys[t - 1]
            returned = self._down(t) if t < len(self._links) else None

            def backward(node: _Node, result: FloatArray = result, returned: FloatArray | None = returned) -> None:
                mine = result[node.here]
                if returned is None:
                    node.part.backward(np.empty(0), node.work, mine)
                else:
                    node.part.backward(returned[node.out_sent], node.work, mine)
                    mine[node.own] = returned[node.out_own]

            self._each(backward, self._levels[t])

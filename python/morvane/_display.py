"""Terminal tables, the progress display and plots, each with a plain fallback; how times are shown.

rich and matplotlib are optional (the `cli` extra): without rich the tool prints plain text
tables and no progress display, without matplotlib it writes no plot, and in both cases says
on stderr, after its output, what it skipped and how to get it.
"""

from __future__ import annotations

import importlib
import sys
from collections.abc import Sequence
from types import ModuleType, TracebackType
from typing import Any

from ._io import save_figure

_HINT = "pip install 'morvane[cli]'"


def optional(name: str) -> ModuleType | None:
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


_skipped: list[str] = []


def skipped(what: str, library: str) -> None:
    """Note a feature left out for a missing library, to be reported by `report_skipped`."""
    note = f"morvane: {library} is not installed, so {what} was skipped ({_HINT})"
    if note not in _skipped:
        _skipped.append(note)


def report_skipped() -> None:
    for note in _skipped:
        print(note, file=sys.stderr)
    _skipped.clear()


class Output:
    """Where tables go: a rich console on stdout, or plain text when rich is missing."""

    def __init__(self, tables: bool = True) -> None:
        rich_console = optional("rich.console")
        self._console: Any = None
        if rich_console is not None:
            console = rich_console.Console(highlight=False)
            # Piped output gets rich's fixed 80 columns, too narrow for the benchmark's tables.
            self._console = console if console.is_terminal else rich_console.Console(highlight=False, width=132)
        self._rich_table = optional("rich.table") if rich_console else None
        if rich_console is None:
            skipped("the progress display" + (" and table formatting" if tables else ""), "rich")

    def table(
        self, title: str, header: Sequence[str], rows: Sequence[Sequence[str]], numeric: Sequence[bool] | None = None
    ) -> None:
        """Columns flagged numeric are right-aligned."""
        numeric = numeric or [False] * len(header)
        if self._console is not None and self._rich_table is not None:
            table = self._rich_table.Table(title=title, title_justify="left")
            for name, right in zip(header, numeric):
                table.add_column(name, justify="right" if right else "left")
            for row in rows:
                table.add_row(*row)
            self._console.print(table)
            return
        widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
        print(title)
        for row in [list(header), *rows]:
            cells = [str(c).rjust(w) if right else str(c).ljust(w) for c, w, right in zip(row, widths, numeric)]
            print("  " + "  ".join(cells).rstrip())
        print()

    def pairs(self, title: str, rows: Sequence[tuple[str, str]]) -> None:
        if self._console is not None and self._rich_table is not None:
            table = self._rich_table.Table(title=title, title_justify="left", show_header=False)
            table.add_column(style="bold")
            table.add_column()
            for key, value in rows:
                table.add_row(key, value)
            self._console.print(table)
            return
        width = max((len(k) for k, _ in rows), default=0)
        print(title)
        for key, value in rows:
            print(f"  {key.ljust(width)}  {value}")

    def progress(self, label: str) -> IterationProgress:
        return IterationProgress(label, self._console)


class IterationProgress:
    """A live line on stderr showing the conjugate gradient's iteration and residual.

    Shown only when stderr is a terminal and rich is present; otherwise every call is a no-op.
    """

    def __init__(self, label: str, console: Any) -> None:
        self._progress: Any = None
        self._task: Any = None
        self._label = label
        if console is None:
            return
        rich_console = optional("rich.console")
        progress = optional("rich.progress")
        assert rich_console is not None and progress is not None
        err = rich_console.Console(stderr=True)
        if not err.is_terminal:
            return
        self._progress = progress.Progress(
            progress.SpinnerColumn(),
            progress.TextColumn("{task.description}"),
            progress.BarColumn(bar_width=None),
            progress.TextColumn("{task.fields[status]}"),
            progress.TimeElapsedColumn(),
            console=err,
            transient=True,
        )

    def __enter__(self) -> IterationProgress:
        if self._progress is not None:
            self._progress.start()
            self._task = self._progress.add_task(self._label, total=None, status="")
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None, tb: TracebackType | None) -> None:
        if self._progress is not None:
            self._progress.stop()

    @property
    def active(self) -> bool:
        return self._progress is not None

    def update(
        self, status: str, description: str | None = None, *, completed: int | None = None, total: int | None = None
    ) -> None:
        """New status text, and optionally a new description and the bar's position (completed of total)."""
        if self._progress is not None:
            fields: dict[str, Any] = {"status": status}
            if description is not None:
                fields["description"] = description
            if total is not None:
                fields["total"] = total
            if completed is not None:
                fields["completed"] = completed
            self._progress.update(self._task, **fields)


def format_seconds(seconds: float) -> str:
    """A time in the unit that keeps it short: 2.13 s, 9.42 ms, 185 µs."""
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds * 1e6:.3g} µs"


def seconds_cell(seconds: float | None) -> str:
    """A time in a table column headed in seconds, to the millisecond; "-" where there is none."""
    return "-" if seconds is None else f"{seconds:.3f}"


def figure() -> Any:
    """A new matplotlib Figure that needs no display, or None, with the plot noted as skipped,
    when matplotlib is missing."""
    mpl_figure = optional("matplotlib.figure")
    if mpl_figure is None:
        skipped("the plot", "matplotlib")
        return None
    return mpl_figure.Figure(figsize=(8, 5), layout="constrained")


def image_formats() -> list[str] | None:
    """The file name extensions a plot can be written as, or None when matplotlib is missing
    (the plot is then skipped, whatever the name)."""
    backend_bases = optional("matplotlib.backend_bases")
    if backend_bases is None:
        return None
    return sorted(backend_bases.FigureCanvasBase.get_supported_filetypes())


def plot_convergence(fig: Any, path: str, title: str, curves: dict[str, list[float]], rtol: float) -> None:
    """Relative residual against iteration, one line per preconditioner, into a Figure from `figure()`."""
    ax = fig.add_subplot()
    for label, residuals in curves.items():
        ax.semilogy(range(len(residuals)), residuals, label=label)
    ax.axhline(rtol, color="grey", linestyle=":", linewidth=1, label=f"rtol {rtol:g}")
    ax.set_xlabel("iteration")
    ax.set_ylabel("relative residual ||b - A x|| / ||b||")
    ax.set_title(title)
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(title="preconditioner")
    save_figure(fig, path, "--plot")

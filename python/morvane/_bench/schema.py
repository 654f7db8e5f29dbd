"""The shape of a benchmark report, checked when `--load` reads one back.

A file can be valid JSON and still not be a report (another program's output, a report edited by
hand or cut short): it must then be refused with what is wrong, before any table is printed,
rather than fail part way through them.
"""

from __future__ import annotations

from typing import Any

from .peers import LABELS

# The fields the tables, the plot and the targets read, with their JSON types; "?" admits null.
_FIELDS: dict[str, dict[str, str]] = {
    "report": {"size": "str", "problems": "list", "scaling": "list", "skipped": "dict"},
    "problem": {"kind": "str", "name": "str", "n": "int", "runs": "list", "apply": "list"},
    "run": {
        "solver": "str",
        "note": "str",
        "converged": "bool",
        "iterations": "int?",
        "peak_mib": "number?",
        "setup_seconds": "number?",
        "solve_seconds": "number?",
        "total_seconds": "number?",
        "cpu_seconds": "number?",
        "residual": "number?",
    },
    "apply": {"solver": "str", "seconds": "number", "spmv_seconds": "number", "per_spmv": "number"},
    "scaling": {
        "problem": "str",
        "n": "int",
        "n_doubled": "int",
        "factor_seconds": "number",
        "factor_seconds_doubled": "number",
        "time_ratio": "number",
        "size_ratio": "number",
        "doubling_ratio": "number",
    },
}
# A run has all of these or, when it gave no result, none.
_RESULT = ("setup_seconds", "solve_seconds", "total_seconds", "cpu_seconds", "residual")


class _Unlike(Exception):
    pass


def _fits(value: Any, kind: str) -> bool:
    if value is None:
        return kind.endswith("?")
    kind = kind.rstrip("?")
    # JSON's true and false load as bool, which Python counts as int.
    if kind in ("int", "number") and isinstance(value, bool):
        return False
    types: dict[str, type | tuple[type, ...]] = {
        "str": str,
        "bool": bool,
        "int": int,
        "number": (int, float),
        "list": list,
        "dict": dict,
    }
    return isinstance(value, types[kind])


_EXPECTED = {
    "str": "a string",
    "bool": "true or false",
    "int": "an integer",
    "number": "a number",
    "list": "a list",
    "dict": "an object",
}


def _check(item: Any, shape: str, where: str) -> None:
    """`where` is the item's place in the report, "" for the report itself."""
    if not isinstance(item, dict):
        raise _Unlike(f"{where or 'the report'} is not an object")
    for key, kind in _FIELDS[shape].items():
        name = f"{where}.{key}" if where else key
        if key not in item:
            raise _Unlike(f"{name} is missing")
        if not _fits(item[key], kind):
            raise _Unlike(f"{name} is not {_EXPECTED[kind.rstrip('?')]}" + (" or null" if kind.endswith("?") else ""))


def check_report(report: Any) -> str | None:
    """What makes `report` unlike a report of `morvane bench --json`, or None when it is one."""
    try:
        _check(report, "report", "")
        for peer, reason in report["skipped"].items():
            if peer not in LABELS:
                raise _Unlike(f"skipped names an unknown solver {peer!r}")
            if not isinstance(reason, str):
                raise _Unlike(f"skipped.{peer} is not a string")
        for i, problem in enumerate(report["problems"]):
            _check(problem, "problem", f"problems[{i}]")
            for j, run in enumerate(problem["runs"]):
                _check(run, "run", f"problems[{i}].runs[{j}]")
                present = [run[key] is not None for key in _RESULT]
                if any(present) and not all(present):
                    raise _Unlike(f"problems[{i}].runs[{j}] has some of {', '.join(_RESULT)} and not all")
                # The targets compare CPU times by their ratio.
                if run["cpu_seconds"] is not None and not run["cpu_seconds"] > 0:
                    raise _Unlike(f"problems[{i}].runs[{j}].cpu_seconds is not positive")
            for j, apply in enumerate(problem["apply"]):
                _check(apply, "apply", f"problems[{i}].apply[{j}]")
                if "traffic_bound" in apply and not _fits(apply["traffic_bound"], "number"):
                    raise _Unlike(f"problems[{i}].apply[{j}].traffic_bound is not a number")
                levels = apply.get("interface_rows", [])
                if not isinstance(levels, list) or not all(_fits(m, "int") for m in levels):
                    raise _Unlike(f"problems[{i}].apply[{j}].interface_rows is not a list of integers")
                if "factor_bytes" in apply and not _fits(apply["factor_bytes"], "int"):
                    raise _Unlike(f"problems[{i}].apply[{j}].factor_bytes is not an integer")
        for i, scale in enumerate(report["scaling"]):
            _check(scale, "scaling", f"scaling[{i}]")
    except _Unlike as e:
        return str(e)
    return None

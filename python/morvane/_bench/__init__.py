"""`morvane bench`: morvane against the usual alternatives on a suite of generated problems.

Every solver is held to the same stopping rule on the true residual and runs each problem in a
fresh child process of the one benchmark command. The modules:

- `peers`: the solvers compared, the stopping rule, and which of them are installed;
- `harness`: one solver on one problem in a child process, with its times and peak memory, and
  the factorization's growth with the problem size;
- `report`: the machine, the project's performance goals met or missed, the tables and the plot;
- `schema`: the fields a report must have to be shown again (`--load`);
- `command`: the `bench` subcommand's arguments and the run of the whole suite.
"""

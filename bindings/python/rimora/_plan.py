"""A batch checked before any work: every job's arguments, then the outputs
that would be written twice or would replace their own input.  A job that
fails here fails alone, with its index and the reason; the rest run."""
import collections
import os
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from ._effects import check_job


class Result(NamedTuple):
    """How one job of frame_iter() ended: its place in the list, the job as
    given, and None when it was framed, else the reason it failed."""
    # The field `index` hides tuple.index(), on purpose: it is the job's place.
    index: int  # type: ignore[assignment]
    job: Any
    message: Optional[str]

    @property
    def ok(self) -> bool:
        return self.message is None


class Failure(NamedTuple):
    """A job that failed: its place in the list, the job as given, and the
    reason (the library's message, or why it was refused or stopped)."""
    index: int  # type: ignore[assignment]
    job: Any
    message: str


class Planned(NamedTuple):
    index: int  # type: ignore[assignment]
    effect: str
    src: bytes
    dst: bytes
    numbers: Tuple[int, ...]


def _split(job: Any) -> Tuple[Any, Any, Any, List[Any], Dict[str, Any]]:
    if not isinstance(job, (tuple, list)) or len(job) < 3:
        raise ValueError("a job is (effect, src, dst, *args), not %r" % (job,))
    args = list(job[3:])
    kwargs = args.pop() if args and isinstance(args[-1], dict) else {}
    return job[0], job[1], job[2], args, kwargs


def check_outputs(pairs: Sequence[Tuple[Any, Any]], overwrite: bool = False,
                  allowed_by: str = "overwrite=True") -> Dict[int, str]:
    """The (src, dst) pairs of a batch that must not run, as {index: message}:
    every pair whose output another pair writes too (by the output's real
    directory and name), and, unless overwrite, every pair whose output is
    its own input.  `allowed_by` names what allows the latter in its message."""
    refused: Dict[int, str] = {}
    keys: Dict[bytes, List[int]] = collections.defaultdict(list)
    real: Dict[bytes, bytes] = {}
    for i, (src, dst) in enumerate(pairs):
        directory, name = os.path.split(os.fsencode(dst))
        if directory not in real:
            real[directory] = os.path.realpath(directory or b".")
        keys[os.path.join(real[directory], name)].append(i)
        if not overwrite and _same_file(src, dst):
            refused[i] = "output '%s' would replace the input (%s allows it)" % (
                os.fsdecode(dst), allowed_by)
    for group in keys.values():
        for i in group if len(group) > 1 else ():
            other = group[1] if i == group[0] else group[0]
            refused[i] = "output '%s' would also be written for '%s'" % (
                os.fsdecode(pairs[i][1]), os.fsdecode(pairs[other][0]))
    return refused


def _same_file(a: Any, b: Any) -> bool:
    try:
        sa, sb = os.stat(a), os.stat(b)
    except (OSError, ValueError):
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def plan(jobs: Sequence[Any], overwrite: bool) -> Tuple[List[Planned], List[Result]]:
    """The jobs that may run, and the failures of those that may not, both
    in job order."""
    checked: Dict[int, Planned] = {}
    refused: Dict[int, str] = {}
    for i, job in enumerate(jobs):
        try:
            effect, src, dst, args, kwargs = _split(job)
            checked[i] = Planned(i, *check_job(effect, src, dst, args, kwargs))
        except (TypeError, ValueError, OverflowError) as e:
            refused[i] = str(e)
    order = list(checked)
    outputs = check_outputs([(checked[i].src, checked[i].dst) for i in order], overwrite)
    for k, message in outputs.items():
        refused[order[k]] = message
        del checked[order[k]]
    failures = [Result(i, jobs[i], refused[i]) for i in sorted(refused)]
    return [checked[i] for i in sorted(checked)], failures

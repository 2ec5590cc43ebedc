"""orvel-py: retargets human hand motion onto robot hands.

The work is done by the native module ``orvel_py._native``; its classes are
re-exported here for convenience.
"""

from ._native import RetargetingConfig, SeqRetargeting, load_from_file, __version__

__all__ = ["RetargetingConfig", "SeqRetargeting", "load_from_file", "__version__"]

"""The demo and the keypoint helper; run and imported from the repository root
(`python3 -m examples.retarget_demo`, `from examples import hand_refs`)."""

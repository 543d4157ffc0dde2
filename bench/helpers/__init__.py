"""What the benchmark scripts of bench/ share: timing and reporting
(`common`), the bench set of images (`bench_images`) and the parts of the
peer comparison (`peer_*`). Scripts run as `python bench/<script>.py`, which
puts bench/ on the path, and import these as `helpers.<module>`."""

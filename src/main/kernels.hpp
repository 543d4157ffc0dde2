// SPDX-License-Identifier: MIT
// Plain first-generation kernels, free of Python.
#pragma once

// SPDX-License-Identifier: MIT
// The lifting passes of the wavelet_lift family (lift97_*, lift53_*), shared by the
// scalar twin (wavelet_lift.cpp) and the AVX2 twin (wavelet_lift_avx2.cpp).
// Each twin supplies an Ops type of element-wise steps over arrays; this file
// only decides which arrays meet. Everything here is a template on Ops and the
// twins define Ops in unnamed namespaces, so every instance is local to its
// file and no AVX2 code can stand in for a generic instance at link time.
//
// A line of n >= 2 values splits into e[i] = x[2i] (half = ceil(n/2) values)
// and o[i] = x[2i+1] (odds = floor(n/2)). Predict steps change o[i] from
// e[i] and e[i+1], update steps change e[i] from o[i-1] and o[i]; whole-sample
// symmetric extension reads e[half] as e[half-1], o[-1] as o[0] and o[odds]
// as o[odds-1]. Every step is element-wise over i, so a row is lifted along
// itself and a band of columns as whole-row operations, with no transposing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quor::v2::simd::lift {

constexpr double kAlpha = -1.586134342;
constexpr double kBeta = -0.05298011854;
constexpr double kGamma = 0.8829110762;
constexpr double kDelta = 0.4435068522;
constexpr double kScale = 1.149604398;

// One line in scratch: e at e[0..half) with e[half] kept equal to e[half-1],
// o at o[0..odds) with o[-1] and o[odds] kept equal to o[0] and o[odds-1], so
// each step is a single call over plain neighbours.
template <typename Ops, typename T>
struct Line {
    T* e;
    T* o;
    std::size_t half, odds;
};

// Rows of a column band: value i of every column is row e + i * step (even
// part) or row o + i * step (odd part), `width` values long.
template <typename Ops, typename T>
struct Rows {
    T* e;
    T* o;
    std::size_t step, half, odds, width;
};

// One lifting step. 9/7: t = (x + y) * c + t, inverse t - (x + y) * c.
// 5/3: predict t -= floor((x + y) / 2), update t += floor((x + y + 2) / 4),
// with the opposite sign when inverse.
struct Lift97 {
    double c;
    bool inverse;
};

struct Lift53 {
    bool update;
    bool inverse;
};

// Ops::apply(step, t, x, y, n) runs a step over arrays; Ops::next takes
// y = x + 1 and Ops::previous x = y - 1, the two shapes of a line's steps,
// which a twin may serve from registers instead of reloading shifted data.
template <typename Ops, typename T, typename Step>
void predict(const Line<Ops, T>& l, const Step& step) {
    l.e[l.half] = l.e[l.half - 1];
    Ops::next(step, l.o, l.e, l.odds);
}

template <typename Ops, typename T, typename Step>
void update(const Line<Ops, T>& l, const Step& step) {
    l.o[-1] = l.o[0];
    l.o[l.odds] = l.o[l.odds - 1];
    Ops::previous(step, l.e, l.o, l.half);
}

template <typename Ops, typename T, typename Step>
void predict(const Rows<Ops, T>& r, const Step& step) {
    for (std::size_t i = 0; i < r.odds; ++i) {
        const std::size_t next = i + 1 < r.half ? i + 1 : r.half - 1;
        Ops::apply(step, r.o + i * r.step, r.e + i * r.step, r.e + next * r.step, r.width);
    }
}

template <typename Ops, typename T, typename Step>
void update(const Rows<Ops, T>& r, const Step& step) {
    for (std::size_t i = 0; i < r.half; ++i) {
        const std::size_t before = i == 0 ? 0 : i - 1;
        const std::size_t at = i < r.odds ? i : r.odds - 1;
        Ops::apply(step, r.e + i * r.step, r.o + before * r.step, r.o + at * r.step, r.width);
    }
}

template <typename Ops, typename Lines>
void forward97(const Lines& l) {
    predict(l, Lift97{kAlpha, false});
    update(l, Lift97{kBeta, false});
    predict(l, Lift97{kGamma, false});
    update(l, Lift97{kDelta, false});
}

template <typename Ops, typename Lines>
void inverse97(const Lines& l) {
    update(l, Lift97{kDelta, true});
    predict(l, Lift97{kGamma, true});
    update(l, Lift97{kBeta, true});
    predict(l, Lift97{kAlpha, true});
}

template <typename Ops, typename Lines>
void forward53(const Lines& l) {
    predict(l, Lift53{false, false});
    update(l, Lift53{true, false});
}

template <typename Ops, typename Lines>
void inverse53(const Lines& l) {
    update(l, Lift53{true, true});
    predict(l, Lift53{false, true});
}

// The 9/7 scaling (forward e * k and o / k, inverse e / k and o * k) rides
// on the copies between the plane and the scratch: carry copies n values,
// multiplying 9/7 ones by k or dividing them by k, and moves 5/3 ones as
// they are. `to` may be `from`.
template <typename Ops, typename T>
void carry(T* to, const T* from, std::size_t n, bool divide) {
    if constexpr (std::is_same_v<T, double>) {
        Ops::scale_copy(to, from, n, kScale, divide);
    } else if (to != from) {
        std::memcpy(to, from, n * sizeof(T));
    }
}

// Each row: split into scratch, lift, copy back scaled (forward); copy in
// scaled, lift, merge back into the row (inverse).
template <typename Ops, typename T, typename Lift>
void rows(T* plane, std::size_t stride, std::size_t width, std::size_t height, T* scratch,
          bool inverse, Lift lift) {
    const std::size_t half = (width + 1) / 2;
    const std::size_t odds = width / 2;
    const Line<Ops, T> line{scratch, scratch + half + 2, half, odds};
    for (std::size_t y = 0; y < height; ++y) {
        T* row = plane + y * stride;
        if (!inverse) {
            Ops::split(row, line.e, line.o, width);
            lift(line);
            carry<Ops>(row, line.e, half, false);
            carry<Ops>(row + half, line.o, odds, true);
        } else {
            carry<Ops>(line.e, row, half, true);
            carry<Ops>(line.o, row + half, odds, false);
            lift(line);
            Ops::merge(line.e, line.o, row, width);
        }
    }
}

// Column bands are lifted as whole rows where the samples lie: forward on the
// interleaved rows 2i and 2i+1, then the odd rows move below the even ones;
// the inverse moves them back first and lifts in the same place.
template <typename Ops, typename T>
void split_rows(T* plane, std::size_t stride, std::size_t width, std::size_t height, T* scratch) {
    const std::size_t half = (height + 1) / 2;
    const auto row = [&](std::size_t i) { return plane + i * stride; };
    for (std::size_t i = 0; i < height / 2; ++i) {
        std::memcpy(scratch + i * width, row(2 * i + 1), width * sizeof(T));
    }
    for (std::size_t i = 0; i < half; ++i) carry<Ops>(row(i), row(2 * i), width, false);
    for (std::size_t i = 0; i < height / 2; ++i) carry<Ops>(row(half + i), scratch + i * width, width, true);
}

template <typename Ops, typename T>
void merge_rows(T* plane, std::size_t stride, std::size_t width, std::size_t height, T* scratch) {
    const std::size_t half = (height + 1) / 2;
    const auto row = [&](std::size_t i) { return plane + i * stride; };
    for (std::size_t i = 0; i < height / 2; ++i) carry<Ops>(scratch + i * width, row(half + i), width, false);
    for (std::size_t i = half; i-- > 0;) carry<Ops>(row(2 * i), row(i), width, true);
    for (std::size_t i = 0; i < height / 2; ++i) {
        std::memcpy(row(2 * i + 1), scratch + i * width, width * sizeof(T));
    }
}

template <typename Ops, typename T, typename Lift>
void columns(T* plane, std::size_t stride, std::size_t width, std::size_t height, T* scratch,
             bool inverse, Lift lift) {
    const Rows<Ops, T> interleaved{plane,      plane + stride, 2 * stride, (height + 1) / 2,
                                   height / 2, width};
    if (!inverse) {
        lift(interleaved);
        split_rows<Ops>(plane, stride, width, height, scratch);
    } else {
        merge_rows<Ops>(plane, stride, width, height, scratch);
        lift(interleaved);
    }
}

// A twin's four entry points over its Ops; 5/3 on int32 or int64 lanes.
template <typename Ops>
struct Passes {
    static void rows97(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                       bool inverse, double* scratch) {
        rows<Ops>(plane, stride, width, height, scratch, inverse, [inverse](const auto& l) {
            inverse ? inverse97<Ops>(l) : forward97<Ops>(l);
        });
    }
    static void columns97(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                          bool inverse, double* scratch) {
        columns<Ops>(plane, stride, width, height, scratch, inverse, [inverse](const auto& l) {
            inverse ? inverse97<Ops>(l) : forward97<Ops>(l);
        });
    }
    template <typename T>
    static void rows53(T* plane, std::size_t stride, std::size_t width, std::size_t height,
                       bool inverse, T* scratch) {
        rows<Ops>(plane, stride, width, height, scratch, inverse, [inverse](const auto& l) {
            inverse ? inverse53<Ops>(l) : forward53<Ops>(l);
        });
    }
    template <typename T>
    static void columns53(T* plane, std::size_t stride, std::size_t width, std::size_t height,
                          bool inverse, T* scratch) {
        columns<Ops>(plane, stride, width, height, scratch, inverse, [inverse](const auto& l) {
            inverse ? inverse53<Ops>(l) : forward53<Ops>(l);
        });
    }
};

}  // namespace quor::v2::simd::lift

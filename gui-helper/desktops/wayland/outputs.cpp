#include "desktops/wayland/outputs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "time_limits.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace velm::helper::desktops::wayland {

namespace {


// What the output's own events say; xdg-output's logical box overrides it.
struct Learned {
    int x = 0, y = 0, modeWidth = 0, modeHeight = 0, scale = 1, transform = 0;
    bool haveLogical = false;
    Rect logical;
};

const wl_output_listener OUTPUT_LISTENER = {
    [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
       int32_t transform) {
        auto* l = static_cast<Learned*>(data);
        l->x = x;
        l->y = y;
        l->transform = transform;
    },
    [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        auto* l = static_cast<Learned*>(data);
        l->modeWidth = width;
        l->modeHeight = height;
    },
    [](void*, wl_output*) {},
    [](void* data, wl_output*, int32_t factor) { static_cast<Learned*>(data)->scale = std::max(1, factor); },
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener XDG_OUTPUT_LISTENER = {
    [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
        auto* l = static_cast<Learned*>(data);
        l->logical.x = x;
        l->logical.y = y;
        l->haveLogical = true;
    },
    [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
        auto* l = static_cast<Learned*>(data);
        l->logical.width = width;
        l->logical.height = height;
    },
    [](void*, zxdg_output_v1*) {},
    [](void*, zxdg_output_v1*, const char*) {},
    [](void*, zxdg_output_v1*, const char*) {},
};

bool sideways(int transform) { return transform % 2 == 1; }

}  // namespace

OutputLayout::OutputLayout(Connection& connection) {
    const auto bound = connection.bindAll(wl_output_interface, 4);
    std::vector<std::unique_ptr<Learned>> learned;
    for (void* o : bound) {
        learned.push_back(std::make_unique<Learned>());
        wl_output_add_listener(static_cast<wl_output*>(o), &OUTPUT_LISTENER, learned.back().get());
    }
    auto* manager = static_cast<zxdg_output_manager_v1*>(connection.bind(zxdg_output_manager_v1_interface, 3));
    std::vector<zxdg_output_v1*> xdgOutputs;
    if (manager)
        for (size_t i = 0; i < bound.size(); ++i) {
            xdgOutputs.push_back(zxdg_output_manager_v1_get_xdg_output(manager, static_cast<wl_output*>(bound[i])));
            zxdg_output_v1_add_listener(xdgOutputs.back(), &XDG_OUTPUT_LISTENER, learned[i].get());
        }
    connection.roundtrip(ANSWER_LIMIT);
    for (auto* x : xdgOutputs) zxdg_output_v1_destroy(x);
    if (manager) zxdg_output_manager_v1_destroy(manager);

    for (size_t i = 0; i < bound.size(); ++i) {
        const Learned& l = *learned[i];
        Output out;
        out.output = static_cast<wl_output*>(bound[i]);
        out.pixelWidth = sideways(l.transform) ? l.modeHeight : l.modeWidth;
        out.pixelHeight = sideways(l.transform) ? l.modeWidth : l.modeHeight;
        out.transform = static_cast<std::uint32_t>(l.transform);
        out.logical = l.haveLogical && l.logical.width > 0
                          ? l.logical
                          : Rect{l.x, l.y, out.pixelWidth / l.scale, out.pixelHeight / l.scale};
        outputs_.push_back(out);
    }
}

OutputLayout::~OutputLayout() {
    for (const auto& o : outputs_) wl_output_destroy(o.output);
}

std::vector<Rect> OutputLayout::areas() const {
    std::vector<Rect> areas;
    for (const auto& o : outputs_) areas.push_back(o.logical);
    return areas;
}

Rect OutputLayout::extent() const { return extentOf(areas()); }

Point OutputLayout::place(double x, double y) const {
    const Rect box = extent();
    const Point p = nearestPoint(areas(), x + box.x, y + box.y);
    return {p.x - box.x, p.y - box.y};
}

}  // namespace velm::helper::desktops::wayland

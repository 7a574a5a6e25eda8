// A customer's screen for the capture tests: a full-screen window showing a
// photo-like picture (smooth colour from several octaves of gradient noise, with
// a grain on every pixel, so that it compresses as a photograph does) under
// three windows of text, Latin and Chinese (the font the machine has for it).
// The text is drawn in device pixels, the photograph a pixel per point. It
// writes that picture exactly as shown, in device pixels, to FILE
// (PNG, stored without compression so that writing it is quick) and then says
//   ready W H RATIO    shown over the whole screen: its size in points, and
//                      device pixels per point
// once the compositor has shown the frame. Flat colours hid that pictures of
// several MiB failed; this one is of a real screen's weight.
// Usage: velm_test_busy_screen FILE X,Y   (the screen that shows point X,Y of the layout)
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "screen_at.h"

namespace {

void say(const QString& line) {
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// The gradient at a lattice point of `layer` (an octave and a channel).
std::pair<float, float> gradient(int i, int j, int layer) {
    const auto h = mix(static_cast<std::uint32_t>(i) * 0x9e3779b1U ^
                       mix(static_cast<std::uint32_t>(j) * 0x85ebca77U + static_cast<std::uint32_t>(layer)));
    const float angle = static_cast<float>(h >> 8) * (6.2831853F / static_cast<float>(1U << 24));
    return {std::cos(angle), std::sin(angle)};
}

float fade(float t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Coarse shapes to fine detail, in the photograph's pixels; the weights add
// up to 1. Cells of sizes that share no lattice lines, which would show as seams.
struct Octave {
    int cell;
    float weight;
};
constexpr Octave OCTAVES[] = {{613, 0.40F}, {167, 0.28F}, {53, 0.2F}, {17, 0.12F}};
constexpr int CHANNELS = 3;  // brightness and two shifts of hue

// Where pixel x falls in an octave's lattice: its column, its place across
// the cell and that place faded; the same on every row, so made once.
struct Across {
    std::vector<int> column;
    std::vector<float> dx, faded;
};

// Gradient noise (no lattice squares show, as they do in value noise), one
// row at a time: along a row, each lattice column's two corners blend into
// one straight line a + b * dx, so a 4K picture takes a fraction of a second.
QImage photo(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    constexpr int OCTAVE_COUNT = static_cast<int>(std::size(OCTAVES));
    std::vector<Across> across(OCTAVE_COUNT);
    for (int o = 0; o < OCTAVE_COUNT; ++o) {
        const int cell = OCTAVES[o].cell;
        for (int x = 0; x < width; ++x) {
            const float dx = static_cast<float>(x % cell) / static_cast<float>(cell);
            across[o].column.push_back(x / cell);
            across[o].dx.push_back(dx);
            across[o].faded.push_back(fade(dx));
        }
    }
    // Each octave's gradients along the lattice rows above and below, and the row they are of.
    std::vector<std::vector<std::pair<float, float>>> above(OCTAVE_COUNT), below(OCTAVE_COUNT);
    std::vector<int> latticeRow(OCTAVE_COUNT, -1);
    std::vector<float> noise(static_cast<std::size_t>(width) * CHANNELS);
    std::vector<float> lines;  // a, b of each column and channel
    for (int y = 0; y < height; ++y) {
        std::fill(noise.begin(), noise.end(), 0.0F);
        for (int o = 0; o < OCTAVE_COUNT; ++o) {
            const auto [cell, weight] = OCTAVES[o];
            const int columns = width / cell + 2, j = y / cell;
            if (latticeRow[o] != j) {
                latticeRow[o] = j;
                above[o].clear();
                below[o].clear();
                for (int i = 0; i < columns; ++i)
                    for (int c = 0; c < CHANNELS; ++c) {
                        above[o].push_back(gradient(i, j, o * CHANNELS + c));
                        below[o].push_back(gradient(i, j + 1, o * CHANNELS + c));
                    }
            }
            const float dy = static_cast<float>(y % cell) / static_cast<float>(cell), f = fade(dy);
            lines.resize(static_cast<std::size_t>(columns) * CHANNELS * 2);
            for (std::size_t k = 0; k < above[o].size(); ++k) {
                const auto [tx, ty] = above[o][k];
                const auto [bx, by] = below[o][k];
                lines[2 * k] = (1 - f) * ty * dy + f * by * (dy - 1);
                lines[2 * k + 1] = (1 - f) * tx + f * bx;
            }
            const Across& a = across[o];
            for (int x = 0; x < width; ++x) {
                const float dx = a.dx[x], g = a.faded[x];
                const float* left = &lines[static_cast<std::size_t>(a.column[x] * CHANNELS * 2)];
                const float* right = left + CHANNELS * 2;
                float* out = &noise[static_cast<std::size_t>(x * CHANNELS)];
                for (int c = 0; c < CHANNELS; ++c) {
                    const float l = left[2 * c] + left[2 * c + 1] * dx, r = right[2 * c] + right[2 * c + 1] * (dx - 1);
                    out[c] += weight * (l + (r - l) * g);
                }
            }
        }
        // Sky above, land below, as a landscape photograph has them.
        const float v = static_cast<float>(y) / static_cast<float>(height);
        const float base[3] = {100 + 20 * v, 150 - 20 * v, 210 - 150 * v};
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const float* n = &noise[static_cast<std::size_t>(x * CHANNELS)];
            const float light = 300 * n[0], hue1 = 150 * n[1], hue2 = 150 * n[2];
            const float rgb[3] = {base[0] + light + hue1, base[1] + light + hue2, base[2] + light - hue1};
            // The sensor's grain: every pixel a little off, each channel its own.
            const std::uint32_t grain = mix(static_cast<std::uint32_t>(y) * 0x10001U ^ static_cast<std::uint32_t>(x));
            int px[3];
            for (int c = 0; c < 3; ++c) {
                const int g = static_cast<int>((grain >> (8 * c)) & 15U) - 8;
                px[c] = std::clamp(static_cast<int>(std::lround(rgb[c])) + g, 0, 255);
            }
            line[x] = qRgb(px[0], px[1], px[2]);
        }
    }
    return image;
}

// A window of text over the picture, at `area` (fractions of the picture).
struct TextWindow {
    QRectF area;
    QColor frame, page, ink;
    QString family;
    QStringList lines;
};

void drawWindows(QImage& image, qreal ratio) {
    const QStringList letter = {
        "Velmora Maintenance \xe2\x80\x94 visit report 2024-0117",
        "The printer on the second floor drops every third page.",
        "Driver 5.12.3 reinstalled; spooler restarted at 10:42.",
        "\xe5\xb7\xb2\xe9\x87\x8d\xe6\x96\xb0\xe5\xae\x89\xe8\xa3\x9d\xe5\x8d\xb0\xe8\xa1\xa8\xe6\xa9\x9f\xe9\xa9\x85"
        "\xe5\x8b\x95\xe7\xa8\x8b\xe5\xbc\x8f\xef\xbc\x8c\xe8\xab\x8b\xe5\x86\x8d\xe8\xa9\xa6\xe4\xb8\x80\xe6\xac\xa1\xe3\x80\x82",
        "Next visit: Thursday, 14:00. Bring the spare fuser unit.",
        "\xe9\x81\xa0\xe7\xab\xaf\xe7\xb6\xad\xe8\xad\xb7\xe9\x80\xa3\xe7\xb7\x9a\xe6\xad\xa3\xe5\xb8\xb8\xe3\x80\x82",
    };
    const QStringList chat = {
        "\xe5\xae\xa2\xe6\x88\xb6\xef\xbc\x9a\xe8\x9e\xa2\xe5\xb9\x95\xe4\xb8\x8a\xe7\x9a\x84\xe8\xa6\x96\xe7\xaa\x97"
        "\xe4\xb8\x8d\xe8\xa6\x8b\xe4\xba\x86\xef\xbc\x9f",
        "Technician: I can see your screen now.",
        "\xe5\xae\xa2\xe6\x88\xb6\xef\xbc\x9a\xe5\xa5\xbd\xe7\x9a\x84\xef\xbc\x8c\xe8\xac\x9d\xe8\xac\x9d\xef\xbc\x81",
        "Technician: moving the window back to the first screen.",
    };
    const QStringList terminal = {
        "$ journalctl -u cups --since today | tail -3",
        "Jan 17 10:41:57 office cupsd[812]: Job 4711 queued on 'Laser-2F'",
        "Jan 17 10:42:03 office cupsd[812]: Job 4711 completed.",
        "$ lpstat -p",
        "printer Laser-2F is idle.  enabled since Wed 17 Jan 10:42",
        "$ _",
    };
    const TextWindow windows[] = {
        {{0.06, 0.08, 0.42, 0.44}, QColor(60, 90, 150), QColor(250, 250, 246), QColor(20, 20, 20), "DejaVu Serif", letter},
        {{0.55, 0.18, 0.36, 0.30}, QColor(70, 70, 80), QColor(236, 238, 242), QColor(30, 40, 60), "DejaVu Sans", chat},
        {{0.30, 0.60, 0.50, 0.30}, QColor(40, 40, 40), QColor(18, 22, 26), QColor(170, 230, 170), "DejaVu Sans Mono",
         terminal},
    };
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    for (const auto& w : windows) {
        const QRectF at(w.area.x() * image.width(), w.area.y() * image.height(), w.area.width() * image.width(),
                        w.area.height() * image.height());
        const qreal bar = 28 * ratio;
        p.fillRect(at, w.frame);
        p.fillRect(at.adjusted(2 * ratio, bar, -2 * ratio, -2 * ratio), w.page);
        QFont font(w.family);
        font.setPixelSize(static_cast<int>(15 * ratio));
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(at.adjusted(10 * ratio, 0, 0, 0).topLeft() + QPointF(0, bar * 0.7), "velm \xe2\x80\x94 " + w.family);
        p.setPen(w.ink);
        // The lines again and again down the whole page, as a full document shows.
        const qreal step = 22 * ratio;
        int n = 0;
        for (qreal y = at.top() + bar + step; y < at.bottom() - 6 * ratio; y += step, ++n)
            p.drawText(QPointF(at.left() + 12 * ratio, y), w.lines[n % w.lines.size()]);
    }
}

class BusyScreen : public QRasterWindow {
public:
    explicit BusyScreen(QString file) : file_(std::move(file)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const qreal ratio = devicePixelRatio();
        const QSize pixels = size() * ratio;
        if (picture_.size() != pixels) {
            // The photograph as a viewer shows one at 100% on a scaled screen:
            // a pixel of it per point, so a picture in points can hold it whole.
            picture_ = photo(width(), height()).scaled(pixels, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            drawWindows(picture_, ratio);
            picture_.setDevicePixelRatio(ratio);
            // Quality 100: no compression, the quickest to write.
            if (!picture_.save(file_, "PNG", 100)) say("cannot write " + file_);
        }
        QPainter(this).drawImage(QPoint(), picture_);
        // The next frame the compositor asks for comes once it has shown this one.
        if (!ready_) requestUpdate();
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::UpdateRequest && !ready_ && screen() && size() == screen()->geometry().size() &&
            picture_.size() == size() * devicePixelRatio()) {
            ready_ = true;
            QGuiApplication::sync();
            say(QString("ready %1 %2 %3").arg(width()).arg(height()).arg(devicePixelRatio()));
            return true;
        }
        return QRasterWindow::event(e);
    }

private:
    QString file_;
    QImage picture_;
    bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3) return 2;
    BusyScreen window(QString::fromLocal8Bit(argv[1]));
    if (QScreen* screen = screenShowing(argv[2])) {
        // Put there before the window exists, so it is made at that screen's scale.
        window.setScreen(screen);
        window.setGeometry(screen->geometry());
    }
    window.showFullScreen();
    return app.exec();
}

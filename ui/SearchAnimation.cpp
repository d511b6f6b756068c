/*
 * Plays a looping search picture. A timer steps frame_ from StartFrame to StopFrame and then back
 * to the start, and each step asks for a repaint. paintEvent draws the current frame from a
 * per-frame pixmap cache, and DrawFrame fills each entry the first time it is used. Play and Stop
 * both put the picture back on StartFrame. The cache is emptied whenever the widget's size in
 * device pixels changes.
 */
#include "ui/SearchAnimation.h"

#include <QPainter>
#include <QtMath>

#include <algorithm>

TSearchAnimation::TSearchAnimation(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    frameTimer_.setInterval(FrameIntervalMs);
    connect(&frameTimer_, &QTimer::timeout, this, &TSearchAnimation::NextFrame);
}

void TSearchAnimation::Play() {
    frame_ = StartFrame;
    frameTimer_.start();
    update();
}

void TSearchAnimation::Stop() {
    frameTimer_.stop();
    frame_ = StartFrame;
    update();
}

void TSearchAnimation::NextFrame() {
    // After StopFrame the next tick shows StartFrame again, so frame_ stays in the range the cache
    // is indexed by.
    frame_ = frame_ >= StopFrame ? StartFrame : frame_ + 1;
    update();
}

namespace {
void DrawComputer(QPainter& p, QPointF centre, qreal size) {
    const QRectF screen(centre.x() - size / 2, centre.y() - size / 2, size, size * 0.7);
    p.setPen(QPen(QColor(40, 40, 40), 2));
    p.setBrush(QColor(200, 220, 240));
    p.drawRect(screen);
    p.setBrush(QColor(30, 90, 160));
    p.drawRect(screen.adjusted(size * 0.1, size * 0.1, -size * 0.1, -size * 0.1));
    p.setBrush(QColor(180, 180, 180));
    p.drawRect(
        QRectF(centre.x() - size * 0.3, screen.bottom() + size * 0.08, size * 0.6, size * 0.12));
}

void DrawMagnifier(QPainter& p, QPointF centre, qreal radius) {
    p.setPen(QPen(QColor(90, 60, 20), radius * 0.35, Qt::SolidLine, Qt::RoundCap));
    const QPointF handle = centre + QPointF(radius * 0.75, radius * 0.75);
    p.drawLine(handle, handle + QPointF(radius * 0.9, radius * 0.9));
    p.setPen(QPen(QColor(60, 60, 60), radius * 0.18));
    p.setBrush(QColor(255, 255, 210, 150));
    p.drawEllipse(centre, radius, radius);
}
} // namespace

void TSearchAnimation::DrawFrame(QPainter& p, int frame) const {
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), palette().base());
    // Three computers sit 1.6 sizes apart and the glass swings 1.8 sizes out, so the width is
    // split by six and the height by three; a 300 x 60 widget gives min(50, 20) = 20.
    const qreal size = qMin(width() / 6.0, height() / 3.0);
    const QPointF middle(width() / 2.0, height() / 2.0);
    for (int i = -1; i <= 1; ++i)
        DrawComputer(p, middle + QPointF(i * size * 1.6, 0), size);
    // The glass travels along an ellipse over the computers, one lap per loop.
    const qreal angle = 2 * M_PI * (frame - StartFrame) / (StopFrame - StartFrame + 1);
    const QPointF glass =
        middle + QPointF(std::cos(angle) * size * 1.8, std::sin(angle) * size * 0.6);
    DrawMagnifier(p, glass, size * 0.45);
}

const QPixmap& TSearchAnimation::Frame(int frame) {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = size() * ratio;
    // Compared in device pixels, so a change of scale ratio also empties the cache, and each frame
    // is drawn again when next asked for.
    if (framesSize_ != pixels) {
        frames_.fill(QPixmap());
        framesSize_ = pixels;
    }
    // Counted from StartFrame; paintEvent clamps the frame into StartFrame..StopFrame before
    // asking.
    QPixmap& cached = frames_[static_cast<size_t>(frame - StartFrame)];
    if (cached.isNull()) {
        cached = QPixmap(pixels);
        cached.setDevicePixelRatio(ratio);
        QPainter p(&cached);
        DrawFrame(p, frame);
    }
    return cached;
}

void TSearchAnimation::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, Frame(std::clamp(frame_, StartFrame, StopFrame)));
}

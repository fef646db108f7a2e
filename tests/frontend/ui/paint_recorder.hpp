/*
 * Stands in for a screen or image under a QPainter: the painter calls the nested engine, which
 * maps each drawing call through the transform it last received and appends the result to `pieces`
 * or `shapes` of the device that owns it. Nothing is rasterised. Text and shapes go to separate
 * lists, so order is kept within each list but not between them.
 */
#pragma once
// A paint device that keeps what is drawn on it, with where it went in device coordinates:
// each piece of text, and the bounds of every other shape and pixmap.

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QTextItem>
#include <QTransform>
#include <vector>

namespace tavirin::ui::testing {

class PaintRecorder : public QPaintDevice {
public:
    struct Piece {
        QString text;
        QPointF at;  // the start of the base line
        // Taken from the text item unmapped, unlike `at`: under a scale of 2, text at (10, 5) with
        // width 30 is kept as at (20, 10), width 30.
        qreal width;
    };
    struct Shape {
        enum Kind { pixmap, other } kind;
        // Axis-aligned bounds after mapping, without the pen's width; an untransformed line from
        // (2, 5) to (12, 5) gives a rectangle 10 wide and 0 high.
        QRectF rect;
    };

    explicit PaintRecorder(QSize size) : size_(size), engine_(this) {}

    QPaintEngine* paintEngine() const override { return &engine_; }
    std::vector<Piece> pieces;
    std::vector<Shape> shapes;

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
                return size_.width();
            case PdmHeight:
                return size_.height();
            // A fixed resolution makes text sizes independent of the screen: 12 points is 12 * 96
            // / 72 = 16 pixels.
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return 96;
            case PdmDepth:
                return 32;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return static_cast<int>(devicePixelRatioFScale());
            default:
                return QPaintDevice::metric(metric);
        }
    }

private:
    // Keeps the whole transform the painter hands over, which includes the offsets of widgets
    // rendered into the device.
    class Engine : public QPaintEngine {
    public:
        // Claiming all features makes QPainter leave transforms to the engine, so the draw calls
        // below arrive in logical coordinates and have to be mapped here.
        explicit Engine(PaintRecorder* device) : QPaintEngine(AllFeatures), device_(device) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState& state) override {
            if (state.state() & DirtyTransform) transform_ = state.transform();
        }
        void drawPixmap(const QRectF& r, const QPixmap&, const QRectF&) override {
            device_->shapes.push_back({Shape::pixmap, transform_.mapRect(r)});
        }
        void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override {
            device_->shapes.push_back(
                {Shape::other,
                 transform_.map(QPolygonF(QList<QPointF>(points, points + count))).boundingRect()});
        }
        void drawPath(const QPainterPath& path) override {
            device_->shapes.push_back({Shape::other, transform_.map(path).boundingRect()});
        }
        void drawRects(const QRectF* rects, int count) override {
            for (int i = 0; i < count; ++i)
                device_->shapes.push_back({Shape::other, transform_.mapRect(rects[i])});
        }
        void drawTextItem(const QPointF& at, const QTextItem& item) override {
            device_->pieces.push_back({item.text(), transform_.map(at), item.width()});
        }
        Type type() const override { return User; }

    private:
        PaintRecorder* device_;
        QTransform transform_;
    };

    QSize size_;
    mutable Engine engine_;
};

}  // namespace tavirin::ui::testing

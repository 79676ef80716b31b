#pragma once
#include <QFrame>

// A panel as the stored layout describes it: an outer and an inner bevel (none, raised or lowered) of
// bevelWidth pixels, with borderWidth pixels of plain border between them.
class TPanel : public QFrame {
    Q_OBJECT
    Q_PROPERTY(int bevelOuter READ bevelOuter WRITE setBevelOuter)
    Q_PROPERTY(int bevelInner READ bevelInner WRITE setBevelInner)
    Q_PROPERTY(int bevelWidth READ bevelWidth WRITE setBevelWidth)
    Q_PROPERTY(int borderWidth READ borderWidth WRITE setBorderWidth)
  public:
    enum Bevel { bvNone = 0, bvLowered = 1, bvRaised = 2 };
    explicit TPanel(QWidget* parent = nullptr) : QFrame(parent) { setFrameShape(QFrame::NoFrame); }

    int bevelOuter() const { return outer_; }
    int bevelInner() const { return inner_; }
    int bevelWidth() const { return bevelWidth_; }
    int borderWidth() const { return borderWidth_; }
    void setBevelOuter(int bevel) { outer_ = bevel, update(); }
    void setBevelInner(int bevel) { inner_ = bevel, update(); }
    void setBevelWidth(int width) { bevelWidth_ = width, update(); }
    void setBorderWidth(int width) { borderWidth_ = width, update(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int outer_ = bvRaised, inner_ = bvNone, bevelWidth_ = 1, borderWidth_ = 0;
};

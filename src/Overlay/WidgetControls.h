#pragma once
// The controls the screens build their rows from: one button type drawn in five styles.
// - icon: a 32-point circle with an 11-point glyph, filled by its kind (below); white glyph when prominent;
// - callToAction: a 32-point-high capsule in a prominent colour, a leading view and a white 13-point title
//   (10 points in at the leading side, 14 at the trailing side, 6 between the two);
// - logo: a 32-point circle that shows the logo mark and is filled only while hovered (iconFill);
// - side: a capsule of a given size on its own frosted surface, filled with fallbackHover while hovered;
// - closeBadge: the chrome's 20-point round badge with a bold cross.
// Every one follows the pointer over its own shape (ease-out 0.15 s) and shrinks to 0.95 while pressed
// (pressDown/pressUp), not at all when motion is reduced; the whole button shrinks, its label's views (title,
// leading view, mark) with its shape. An icon button can change its glyph and kind in an animation: the old
// glyph leaves fading and shrinking to 0.7 while the new one comes in from 0.7 (only fading with reduced
// motion), and the fill passes from the old kind's to the new one's. Main thread only.
#include <QAbstractButton>
#include <QMenu>
#include <QColor>
#include <QPointer>
#include <QRegion>

#include <functional>
#include <vector>

#include "Overlay/AnimatedValue.h"
#include "Overlay/OverlayGlyphs.h"
#include "Overlay/OverlayPalette.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/WidgetSurface.h"

class QHBoxLayout;

namespace pill {

class OverlayText;

struct WidgetControlKind {
    bool prominent = false;
    QColor base;
    QColor hover;

    static WidgetControlKind secondary() { return {}; }
    static WidgetControlKind prominentKind(const QColor& base, const QColor& hover) { return {true, base, hover}; }
    bool isProminent() const { return prominent; }
};

// The fill of a control's shape. Secondary: pressed wins over hovered (iconFillPressed, iconFillHover,
// else iconFill). Prominent: the hover colour while hovered, else the base; pressing changes nothing.
QColor controlFill(const WidgetControlKind& kind, const OverlayPalette& palette, bool hovered, bool pressed);

class WidgetButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Style { icon, callToAction, logo, side, closeBadge };

    WidgetButton(OverlayTicker& ticker, Style style, QWidget* parent = nullptr);
    ~WidgetButton() override;

    Style style() const { return style_; }
    void setKind(const WidgetControlKind& kind);
    const WidgetControlKind& kind() const { return kind_; }
    void setGlyph(Glyph glyph);
    Glyph glyph() const { return glyph_; }
    // Changes glyph and kind together along `animation` (see above).
    void swapGlyph(Glyph glyph, const WidgetControlKind& kind, const OverlayAnimation& animation);
    // How far a glyph swap has come (1 when none runs), and the two glyphs' looks now.
    struct GlyphSwapLook {
        double progress = 1;
        double oldOpacity = 0, oldScale = 1;
        double newOpacity = 1, newScale = 1;
    };
    GlyphSwapLook glyphSwapLook() const;
    void setColorScheme(ColorScheme scheme);
    ColorScheme colorScheme() const { return scheme_; }
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }
    // The shape's size (side buttons); the others have fixed shapes.
    void setShapeSize(QSizeF size);
    // Call-to-action: the leading view (owned by the button) and the title.
    void setLeading(QWidget* leading);
    QWidget* leading() const { return leading_; }
    void setTitle(const QString& title);
    QString title() const;
    // Logo: the mark, centred (owned by the button).
    void setMark(QWidget* mark);

    // Room around the shape for a shadow (side buttons and the badge); the widget is the shape grown by it.
    double shapeMargin() const;
    QRectF shapeRect() const;
    // The pixels whose presses the button takes (a mask for whatever takes them in its place).
    QRegion hitRegion() const;
    bool isHovered() const { return hovered_; }
    // The shape's fill now, and the press scale now.
    QColor currentFill() const;
    double pressScale() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The label's own views, which the press effect scales with the shape.
    void adoptLabelView(QWidget* view);
    void setHovered(bool hovered);
    void pressChanged(bool pressed);
    void ensureFrames();
    QColor restingFill(bool hovered) const;

    OverlayTicker& ticker_;
    Style style_;
    WidgetControlKind kind_;
    Glyph glyph_ = Glyph::ellipsis;
    ColorScheme scheme_ = ColorScheme::light;
    bool reduceMotion_ = false;
    QSizeF shape_;
    bool hovered_ = false;
    AnimatedValue hoverAmount_{0};
    AnimatedValue scale_{1};
    AnimatedValue swap_{1};
    Glyph oldGlyph_ = Glyph::ellipsis;
    WidgetControlKind oldKind_;
    bool renderingLabel_ = false;
    OverlayTicker::Id frameId_ = 0;
    QWidget* leading_ = nullptr;
    OverlayText* title_ = nullptr;
    QHBoxLayout* row_ = nullptr;
    QWidget* mark_ = nullptr;
    WidgetSurface surface_;
};

struct WidgetMenuItem {
    QString title;
    std::function<void()> action;
};

// The "More options" button: a 32-point round side button with an ellipsis; a press opens, in a window of
// its own, a menu of the current items whose top-left lies 6 points below the button's bottom-left. Choosing
// an item runs its action once; dismissing runs nothing. The menu is a separate window, so the small panel
// never clips it, and the overlay's timers run on while it is open.
class WidgetMenuButton final : public WidgetButton {
    Q_OBJECT
public:
    WidgetMenuButton(OverlayTicker& ticker, QWidget* parent = nullptr);
    ~WidgetMenuButton() override;

    void setItems(std::vector<WidgetMenuItem> items) { items_ = std::move(items); }
    const std::vector<WidgetMenuItem>& items() const { return items_; }
    // The menu now open, if any.
    QMenu* openMenu() const { return menu_; }
    void present();
    void closeMenu();

private:
    std::vector<WidgetMenuItem> items_;
    QPointer<QMenu> menu_;
};

}  // namespace pill

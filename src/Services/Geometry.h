#pragma once
// Points and rectangles in points, with the minimum and maximum of a rectangle taken from its normalised
// form (a negative width or height extends to the left or below the origin), as the platform's rectangle
// functions take them. Plain values: any thread.

namespace pill {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return width < 0 ? x + width : x; }
    double maxX() const { return width < 0 ? x : x + width; }
    double minY() const { return height < 0 ? y + height : y; }
    double maxY() const { return height < 0 ? y : y + height; }
    bool operator==(const Rect&) const = default;
};

}  // namespace pill

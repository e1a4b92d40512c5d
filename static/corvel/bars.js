// Draws the overview's bars to scale. The width is set through the style
// object, not a style attribute in the page: the Content-Security-Policy
// allows no inline style.
document.querySelectorAll(".bar[data-percent]").forEach(function (bar) {
  bar.style.width = bar.dataset.percent + "%";
});

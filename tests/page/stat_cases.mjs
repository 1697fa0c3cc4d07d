// The statistics row at its strict thresholds, shared by the page tests and
// the end-to-end tests: [depth-update fields, [text, class] for pressure, z,
// delta and ticks]; a null class is neutral.
export const STAT_CASES = [
  [{ pressure: 1.05, pressure_z: 1, cumulative_delta: 0.5, upticks: 5, downticks: 3 },
    [['1.05', null], ['+1.00', null], ['+0.5', null], ['\u21915 \u21933', null]]],
  [{ pressure: 0.95, pressure_z: -1, cumulative_delta: -0.5, upticks: 3, downticks: 5 },
    [['0.95', null], ['-1.00', null], ['-0.5', null], ['\u21913 \u21935', null]]],
  [{ pressure: 1.0500001, pressure_z: 1.001, cumulative_delta: 0.6, upticks: 6, downticks: 3 },
    [['1.05', 'stat-bull'], ['+1.00', 'stat-bull'], ['+0.6', 'stat-bull'], ['\u21916 \u21933', 'stat-bull']]],
  [{ pressure: 0.9499999, pressure_z: -1.5, cumulative_delta: -0.6, upticks: 0, downticks: 3 },
    [['0.95', 'stat-bear'], ['-1.50', 'stat-bear'], ['-0.6', 'stat-bear'], ['\u21910 \u21933', 'stat-bear']]],
  [{ pressure: 1.5, pressure_z: null, cumulative_delta: -0.2, upticks: 0, downticks: 0 },
    [['1.50', 'stat-bull'], ['--', null], ['-0.2', null], ['\u21910 \u21930', null]]],
  [{ pressure: 1, pressure_z: 0, cumulative_delta: 0, upticks: 20, downticks: 0 },
    [['1.00', null], ['+0.00', null], ['+0.0', null], ['\u219120 \u21930', 'stat-bull']]],
  [{ pressure: 0.5, pressure_z: -0, cumulative_delta: -0, upticks: 0, downticks: 20 },
    [['0.50', 'stat-bear'], ['+0.00', null], ['+0.0', null], ['\u21910 \u219320', 'stat-bear']]],
  [{ pressure: 3.005, pressure_z: 2.345, cumulative_delta: 12.25, upticks: 1, downticks: 1 },
    [['3.00', 'stat-bull'], ['+2.35', 'stat-bull'], ['+12.3', 'stat-bull'], ['\u21911 \u21931', null]]],
];
